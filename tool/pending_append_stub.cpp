// A stand-in for PendingAppend that keeps no update record: a run that
// fails truncates its appended bytes itself, but a killed one leaves them
// for good (they are bytes no record names, so the pair stays whole).

#include <map>
#include <string>
#include <vector>

#include "commit.h"
#include "file_io.h"

// Tells the tests that a killed run's appended bytes are not removed yet.
extern const bool kPendingAppendIsStandIn;
const bool kPendingAppendIsStandIn = true;

namespace {

// What each begun, uncommitted PendingAppend has to undo.
std::map<const PendingAppend*, std::vector<AppendedFile>>& begun() {
  static std::map<const PendingAppend*, std::vector<AppendedFile>> files;
  return files;
}

}  // namespace

PendingAppend::~PendingAppend() {
  std::string error;
  Abort(&error);
}

bool PendingAppend::Begin(const std::string& /*record_beside*/,
                          const std::vector<AppendedFile>& files, bool /*sync*/,
                          std::string* /*error*/) {
  begun()[this] = files;
  return true;
}

bool PendingAppend::Abort(std::string* error) {
  const auto it = begun().find(this);
  if (it == begun().end()) return true;
  bool ok = true;
  for (const AppendedFile& file : it->second) {
    std::string reason;
    if (!truncate_file(file.path, file.original_size, &reason) && ok) {
      *error = reason;
      ok = false;
    }
  }
  begun().erase(it);
  return ok;
}

void PendingAppend::MarkCommitted() { begun().erase(this); }
