#include "file_io.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

TEST(OutputFileTest, NothingButTheTemporaryExistsUntilCommit) {
  TempDir dir;
  std::string error;
  {
    OutputFile out;
    ASSERT_TRUE(out.Create(dir.file("idx.wfg"), &error)) << error;
    ASSERT_TRUE(out.Write("abc", 3, &error)) << error;
    EXPECT_EQ(out.size(), 3u);
    EXPECT_FALSE(file_exists(dir.file("idx.wfg")));
    EXPECT_TRUE(file_exists(out.temp_path()));
    EXPECT_EQ(out.temp_path().rfind(dir.file("idx.wfg.tmp-"), 0), 0u);
  }
  EXPECT_TRUE(dir.entries().empty()) << "a destroyed output removes its temporary";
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
#endif

}  // namespace
