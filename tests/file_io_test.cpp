#include "file_io.h"

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>

#include <chrono>
#include <thread>

#include "win32_text.h"
#endif

#include <filesystem>
#include <string>
#include <vector>

#include "commit.h"
#include "file_io_platform.h"
#include "test_util.h"

namespace {

TEST(OutputFileTest, NothingButTheTemporaryExistsUntilCommit) {
  TempDir dir;
  std::string error;
  {
    // This scope ends the output's life without a commit, so the listing after it sees what the
    // destructor left.
    OutputFile out;
    ASSERT_TRUE(out.Create(dir.file("idx.wfg"), &error)) << error;
    ASSERT_TRUE(out.Write("abc", 3, &error)) << error;
    EXPECT_EQ(out.size(), 3u);
    EXPECT_FALSE(file_exists(dir.file("idx.wfg")));
    EXPECT_TRUE(file_exists(out.temp_path()));
    // rfind with position 0 matches only at the start, so this is a prefix test: the temporary
    // lies beside the final name, in the same directory.
    EXPECT_EQ(out.temp_path().rfind(dir.file("idx.wfg.tmp-"), 0), 0u);
  }
  EXPECT_TRUE(dir.entries().empty()) << "a destroyed output removes its temporary";
}

#if defined(_WIN32)
// Opens `path` as another program does for a moment (an indexer, a virus
// scanner): sharing neither writing nor deletion, so that the file cannot be
// replaced or removed while it is open.
HANDLE open_unshared(const std::string& path) {
  return CreateFileW(system_name(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Closes `handle` after `milliseconds`, on a thread of its own.
std::thread close_later(HANDLE handle, int milliseconds) {
  // The thread takes over the handle, so the caller must not close it as well. The caller must
  // join the thread, because destroying a joinable std::thread ends the process.
  return std::thread([handle, milliseconds] {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    CloseHandle(handle);
  });
}

TEST(BusyFileTest, RenameAndRemoveWaitForAFileInUse) {
  TempDir dir;
  write_file(dir.file("idx.wfg"), "old");
  write_file(dir.file("new"), "new");
  const HANDLE held = open_unshared(dir.file("idx.wfg"));
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  // Started before the rename, which runs on this thread and has to outlast the 300 ms for which
  // the file is held.
  std::thread closer = close_later(held, 300);
  std::string reason;
  EXPECT_TRUE(file_io_platform::rename_replacing(dir.file("new"), dir.file("idx.wfg"), &reason))
      << reason;
  // The join must come before closer is used again: assigning to a std::thread that is still
  // joinable calls std::terminate.
  closer.join();
  EXPECT_EQ(read_file(dir.file("idx.wfg")), "new");

  const HANDLE held_again = open_unshared(dir.file("idx.wfg"));
  ASSERT_NE(held_again, INVALID_HANDLE_VALUE);
  closer = close_later(held_again, 300);
  file_io_platform::remove_file(dir.file("idx.wfg"));
  closer.join();
  // The rename took "new" away, so idx.wfg was the last entry. An empty directory is the proof
  // that the removal worked, as its result is not looked at.
  EXPECT_TRUE(dir.entries().empty());
}

// A file that stays in use: the rename fails as it always did, with the
// reason, once the retries are spent.
TEST(BusyFileTest, RenameGivesUpOnAFileThatStaysInUse) {
  TempDir dir;
  write_file(dir.file("idx.wfg"), "old");
  write_file(dir.file("new"), "new");
  const HANDLE held = open_unshared(dir.file("idx.wfg"));
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  std::string reason;
  // The handle is released only after this call returns, so no retry can succeed.
  EXPECT_FALSE(file_io_platform::rename_replacing(dir.file("new"), dir.file("idx.wfg"), &reason));
  CloseHandle(held);
  EXPECT_EQ(reason, "'" + dir.file("idx.wfg") + "': Permission denied");
  EXPECT_EQ(read_file(dir.file("idx.wfg")), "old");
}

// Another failure is not waited for.
TEST(BusyFileTest, OtherFailuresAreNotRetried) {
  int calls = 0;
  EXPECT_FALSE(file_io_platform::retry_while_busy([&] {
    ++calls;
    SetLastError(ERROR_FILE_NOT_FOUND);
    return false;
  }));
  EXPECT_EQ(calls, 1);
  // The error code has to survive the helper, since a caller builds its message from it.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  calls = 0;
  // Two sharing violations, then success on the third call. The error is set on that call too, so
  // the returned true has to win over a stale busy code.
  EXPECT_TRUE(file_io_platform::retry_while_busy([&] {
    SetLastError(ERROR_SHARING_VIOLATION);
    return ++calls == 3;
  }));
  EXPECT_EQ(calls, 3);
}
#endif

// Every file operation on a path far beyond Windows' old limit of 260
// characters, in a directory whose own name is near it, so that the
// temporaries' suffix takes the name past it.
TEST(LongPathTest, FilesWorkAtAnyPathLength) {
  TempDir dir;
  std::string deep = dir.path();
  std::string error;
  // Each directory made by the file layer's own naming, one level at a time.
  auto descend = [&deep](const std::string& name) {
    deep += "/" + name;
#if defined(_WIN32)
    return CreateDirectoryW(system_name(deep).c_str(), nullptr) != 0;
#else
    return std::filesystem::create_directory(deep);
#endif
  };
  while (deep.size() < 245) ASSERT_TRUE(descend(std::string(40, 'd'))) << deep;
  // The first pass works in the directory as it stands, the second in one 100 characters deeper.
  for (const std::string& part : {std::string(), std::string(100, 'e')}) {
    if (!part.empty()) {
      ASSERT_TRUE(descend(part)) << deep;
    }
    ASSERT_TRUE(check_directory(deep, &error)) << error;
    const std::string final_path = deep + "/idx.wfg";
    OutputFile out;
    ASSERT_TRUE(out.Create(final_path, &error)) << error;
    // The directory has at least 245 characters; "/idx.wfg" makes that 253 and ".tmp-" 258, so the
    // rest of the suffix must take it past 260.
    EXPECT_GT(out.temp_path().size(), 260u);
    ASSERT_TRUE(out.Write("abc", 3, &error) && out.Close(&error)) << error;
    ASSERT_TRUE(commit_outputs({&out}, CommitOptions(), &error)) << error;
    InputFile in;
    ASSERT_TRUE(in.Open(final_path, &error)) << error;
    EXPECT_EQ(in.size(), 3u);
    char bytes[3];
    ASSERT_TRUE(in.ReadAt(0, bytes, 3, &error)) << error;
    EXPECT_EQ(std::string(bytes, 3), "abc");
    EXPECT_EQ(resolve_link(final_path), final_path);
    // Closed before the removal, since Windows can refuse to delete a file that is still open.
    in.Close();
    file_io_platform::remove_file(final_path);
    InputFile gone;
    EXPECT_FALSE(gone.Open(final_path, &error));
  }
}

TEST(InputFileTest, ReadAtReportsAFileThatShrank) {
  TempDir dir;
  write_file(dir.file("in"), "0123456789");
  InputFile in;
  std::string error;
  ASSERT_TRUE(in.Open(dir.file("in"), &error)) << error;
  EXPECT_EQ(in.size(), 10u);
  char buffer[4];
  ASSERT_TRUE(in.ReadAt(6, buffer, 4, &error));
  EXPECT_EQ(std::string(buffer, 4), "6789");
  std::filesystem::resize_file(dir.file("in"), 7);
  EXPECT_FALSE(in.ReadAt(6, buffer, 4, &error));
  EXPECT_NE(error.find("changed during the merge"), std::string::npos) << error;
}

#if IDXMERGE_HAVE_MMAP
// Inputs beyond the limit are parked and taken back when read, each then
// checked to be the file it was: one replaced, or grown, in the meantime
// fails the read rather than giving other bytes.
TEST(InputFileTest, AParkedInputIsTakenBackOnlyWhereItIsTheFileOpened) {
  TempDir dir;
  write_file(dir.file("a"), "aaaa");
  write_file(dir.file("b"), "bbbb");
  write_file(dir.file("c"), "cccc");
  std::string error;
  InputFile a, b, c;
  ASSERT_TRUE(a.Open(dir.file("a"), &error) && b.Open(dir.file("b"), &error) &&
              c.Open(dir.file("c"), &error))
      << error;
  for (InputFile* file : {&a, &b, &c}) file->AllowParking();
  set_open_input_limit(1);
  char bytes[4];
  ASSERT_TRUE(a.ReadAt(0, bytes, 4, &error)) << error;
  EXPECT_EQ(std::string(bytes, 4), "aaaa");
  // Parked while a was read: b replaced by another file, c grown.
  write_file(dir.file("other"), "BBBB");
  std::filesystem::rename(dir.file("other"), dir.file("b"));
  write_file(dir.file("c"), "ccccc");
  EXPECT_FALSE(b.ReadAt(0, bytes, 4, &error));
  EXPECT_EQ(error, replaced_message(dir.file("b")));
  EXPECT_FALSE(c.ReadAt(0, bytes, 4, &error));
  EXPECT_EQ(error, replaced_message(dir.file("c")));
  ASSERT_TRUE(a.ReadAt(1, bytes, 3, &error)) << error;
  EXPECT_EQ(std::string(bytes, 3), "aaa");
  set_open_input_limit(SIZE_MAX);
}

TEST(InputFileTest, MappedInputThatShrinksFailsTheWriteInsteadOfCrashing) {
  // Shrinking before the mapping means populating it meets the missing end.
  for (const bool shrink_before_mapping : {false, true}) {
    SCOPED_TRACE(shrink_before_mapping ? "shrunk before mapping" : "shrunk after mapping");
    TempDir dir;
    write_file(dir.file("in"), std::string(4 << 20, 'x'));
    InputFile in;
    std::string error;
    ASSERT_TRUE(in.Open(dir.file("in"), &error)) << error;
    if (shrink_before_mapping) std::filesystem::resize_file(dir.file("in"), 4096);
    const unsigned char* map = in.Map(true);
    ASSERT_NE(map, nullptr);
    if (!shrink_before_mapping) std::filesystem::resize_file(dir.file("in"), 0);
    OutputFile out;
    ASSERT_TRUE(out.Create(dir.file("out"), &error)) << error;
    iovec slice{const_cast<unsigned char*>(map), std::size_t{4} << 20};
    EXPECT_FALSE(out.WriteGather(&slice, 1, &error));
    EXPECT_NE(error.find("an input file shrank while it was read"), std::string::npos) << error;
  }
}

TEST(OutputFileTest, CopyFromAppendsARangeInManyCallsAndCountsIt) {
  TempDir dir;
  std::string data;
  // The pattern repeats only every 251 bytes, so a piece copied from a slightly wrong offset shows
  // up in the comparison.
  for (int i = 0; i < 10000; ++i) data += static_cast<char>(i * 7 % 251);
  write_file(dir.file("in"), data);
  InputFile in;
  OutputFile out;
  std::string error;
  ASSERT_TRUE(in.Open(dir.file("in"), &error) && out.Create(dir.file("out"), &error)) << error;
  ASSERT_TRUE(out.Write("<", 1, &error)) << error;
  std::uint64_t copied = 0;
  bool refused = false;
  // A failure with refused set means that the system cannot do such copies, and skips the test;
  // any other failure is a real one.
  if (!out.CopyFrom(in, 17, 9000, 333, &copied, &refused, &error)) {
    ASSERT_TRUE(refused) << error;
    GTEST_SKIP() << "the kernel does not copy between files here";
  }
  EXPECT_EQ(copied, 9000u);
  // Writing after the copy shows that it left the output's position at its end: 1 + 9000 + 1 bytes
  // give 9002.
  ASSERT_TRUE(out.Write(">", 1, &error)) << error;
  EXPECT_EQ(out.size(), 9002u);
  ASSERT_TRUE(out.Close(&error)) << error;
  EXPECT_EQ(read_file(out.temp_path()), "<" + data.substr(17, 9000) + ">");
}

TEST(OutputFileTest, CopyFromReportsAnInputThatShrank) {
  TempDir dir;
  write_file(dir.file("in"), std::string(8192, 'x'));
  InputFile in;
  OutputFile out;
  std::string error;
  ASSERT_TRUE(in.Open(dir.file("in"), &error) && out.Create(dir.file("out"), &error)) << error;
  std::filesystem::resize_file(dir.file("in"), 5000);
  std::uint64_t copied = 0;
  bool refused = false;
  EXPECT_FALSE(out.CopyFrom(in, 1000, 7000, 1024, &copied, &refused, &error));
  // Checked before the counts, which say nothing about shrinking if the copy was refused.
  if (refused) GTEST_SKIP() << "the kernel does not copy between files here";
  // The range starts at 1000 and the file now ends at 5000, so 4000 of the 7000 bytes arrive, and
  // both counts include them despite the failure.
  EXPECT_EQ(copied, 4000u);
  EXPECT_EQ(out.size(), 4000u);
  EXPECT_EQ(error, "'" + dir.file("in") + "' ended at byte 5000 while it was read: it was changed "
                   "during the merge");
}

TEST(InputFileTest, CachedBytesCountsOnlyTheRangeAsked) {
  TempDir dir;
  write_file(dir.file("in"), std::string(3 * 4096 + 100, 'x'));
  InputFile in;
  std::string error;
  ASSERT_TRUE(in.Open(dir.file("in"), &error)) << error;
  // Just written: all in the cache, asked before the file is mapped or after.
  EXPECT_EQ(in.CachedBytes(0, in.size()), in.size());
  ASSERT_NE(in.Map(false), nullptr);
  EXPECT_EQ(in.CachedBytes(0, in.size()), in.size());
  // Bytes 4000 to 4199 straddle the boundary at 4096. With pages of that size, counting whole
  // pages would give 8192 instead of 200.
  EXPECT_EQ(in.CachedBytes(4000, 200), 200u);
  // Only 10 bytes remain before the end, so the 1000 asked for are cut to that.
  EXPECT_EQ(in.CachedBytes(in.size() - 10, 1000), 10u);
  EXPECT_EQ(in.CachedBytes(in.size(), 10), 0u);
}
#endif

// A path with "//" in it, which a configuration line would cut short, has
// a spelling without one that names the same file.
TEST(PathPartsTest, RunsOfSlashesAreMadeOne) {
  struct Case {
    const char* path;
    const char* collapsed;
  };
  // On Windows a leading "//" introduces a server name and may not shrink to one slash, so it
  // becomes two backslashes; elsewhere it is a run like the others.
  const Case cases[] = {
      {"idx.wfg", "idx.wfg"},
      {"./u/", "./u/"},
      {".//u", "./u"},
      {"a///b//c.idx", "a/b/c.idx"},
      {"u//", "u/"},
#if defined(_WIN32)
      {"//server/share//x.idx", "\\\\server/share/x.idx"},
      {"C://d//x.idx", "C:/d/x.idx"},
      {"C:\\\\d\\x.idx", "C:\\\\d\\x.idx"},
#else
      {"//u", "/u"},
      {"///", "/"},
#endif
  };
  for (const Case& c : cases) EXPECT_EQ(collapse_slashes(c.path), c.collapsed) << c.path;
}

// A name joined to a directory lies in that directory, whatever its last
// character; a backslash separates only on Windows.
TEST(PathPartsTest, JoinedNamesLieInTheDirectory) {
  struct Case {
    const char* dir;
    const char* joined;
  };
  // A separator is added only where the directory does not end in one, and runs already there are
  // kept: "./u//" gains nothing.
  const Case cases[] = {
      {"u", "u/patch.cfg"},
      {"u/", "u/patch.cfg"},
      {"./u//", "./u//patch.cfg"},
      {"/", "/patch.cfg"},
#if defined(_WIN32)
      {"u\\", "u\\patch.cfg"},
      {".\\", ".\\patch.cfg"},
#else
      {"u\\", "u\\/patch.cfg"},
#endif
  };
  for (const Case& c : cases) EXPECT_EQ(join_path(c.dir, "patch.cfg"), c.joined) << c.dir;
#if !defined(_WIN32)
  TempDir dir;
  const std::string odd = dir.file("u\\");
  ASSERT_TRUE(make_directory(odd));
  write_file(join_path(odd, "patch.cfg"), "x");
  EXPECT_TRUE(file_exists(odd + "/patch.cfg"));
  // Taking the backslash for a separator would have put the file here, beside the directory and
  // not in it.
  EXPECT_FALSE(file_exists(dir.file("u\\patch.cfg")));
#endif
}

// Any entry counts, whatever it is or leads to.
TEST(PathPartsTest, NameExistsForEveryKindOfEntry) {
  TempDir dir;
  write_file(dir.file("file"), "");
  ASSERT_TRUE(make_directory(dir.file("dir")));
  EXPECT_TRUE(name_exists(dir.file("file")));
  EXPECT_TRUE(name_exists(dir.file("dir")));
  EXPECT_FALSE(name_exists(dir.file("none")));
  EXPECT_FALSE(name_exists(dir.file("dir/none")));
#if !defined(_WIN32)
  std::filesystem::create_symlink(dir.file("none"), dir.file("dangling"));
  // A check that follows links would find no target and report the name as free.
  EXPECT_TRUE(name_exists(dir.file("dangling")));
#endif
}

}  // namespace
