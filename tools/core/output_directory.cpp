/*
 * Implements OutputDirectory. The constructor checks the target, makes missing parents, clears any
 * leftover hidden sibling and creates a fresh one, and add() opens each file as an Output inside
 * that sibling. commit() commits every file into the sibling, then exchanges the sibling with the
 * target in one rename. abandon() undoes what the constructor and add() made, and the destructor
 * runs it whenever commit did not finish. The sibling is registered so that an interrupt removes
 * it too.
 */
#include "core/output_directory.hpp"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/cleanup.hpp"
#include "core/cli.hpp"
#include "core/inputs.hpp"
#include "core/paths.hpp"

namespace cli {

namespace fs = std::filesystem;

namespace {

// An existing directory's files that the command would not write, the first
// few, for the refusal.
std::vector<std::string> foreign_files(const std::string& dir, const std::function<bool(std::string_view)>& ours) {
  std::vector<std::string> foreign;
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    // A subdirectory or other non-regular entry counts as foreign even if its name is one the
    // command writes.
    if (!entry.is_regular_file(ec) || !ours(name)) foreign.push_back(name);
    // Three names are enough for the message, so the scan stops there.
    if (foreign.size() == 3) break;
  }
  if (ec) fail(kIoError, dir, ec.message());
  return foreign;
}

}  // namespace

OutputDirectory::OutputDirectory(std::string path, std::function<bool(std::string_view)> ours)
    : path_(std::move(path)) {
  if (path_ == "-") fail(kIoError, "-", "several files cannot go to standard output");
  if (path_.empty()) fail(kIoError, "output", "an empty directory name");
  // After normalizing, trailing slashes are dropped, but a lone "/" is kept; its empty filename is
  // then refused below.
  target_ = fs::path(follow_links(path_)).lexically_normal().string();
  while (target_.size() > 1 && target_.back() == '/') target_.pop_back();
  const fs::path target(target_);
  const std::string name = target.filename().string();
  if (name.empty() || name == "." || name == "..") fail(kIoError, path_, "name a directory of its own for the files");
  fs::path parent = target.parent_path();
  if (parent.empty()) parent = ".";
  // Missing parents are made (and removed again on a failure).
  std::vector<fs::path> missing;
  // Walks up until a directory exists or cannot be checked, collecting the missing ones innermost
  // first; the next loop creates them outermost first.
  for (fs::path p = parent; !p.empty(); p = p.parent_path()) {
    std::error_code ec;
    if (fs::exists(p, ec) || ec) break;
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0777) != 0 && errno != EEXIST) fail(kIoError, it->string(), std::strerror(errno));
    created_.push_back(it->string());
  }
  partial_ = (parent / ("." + name + ".vp-partial")).string();
  // The sibling's own name is what must fit; the difference is that name plus one slash. A
  // 250-byte name makes it 1 + 250 + 11 + 1 = 263 bytes, over NAME_MAX + 1 where NAME_MAX is 255,
  // so it is refused before anything is made.
  if (partial_.size() - parent.string().size() > NAME_MAX + 1) fail(kIoError, path_, std::strerror(ENAMETOOLONG));
  // What a killed run left is cleared first.
  struct stat st {};
  if (::lstat(partial_.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) fail(kIoError, partial_, "is in the way of this command's files; remove it");
    remove_directory_of_files(partial_.c_str());
    // Checked again, because anything the removal left behind would make the mkdir below fail.
    if (::lstat(partial_.c_str(), &st) == 0) fail(kIoError, partial_, "is in the way of this command's files; remove it");
  }
  std::optional<mode_t> mode;  // the old directory's, which the new one takes
  if (::stat(target_.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) fail(kIoError, path_, std::strerror(ENOTDIR));
    if (const auto foreign = foreign_files(target_, ours); !foreign.empty()) {
      fail(kIoError, path_,
           fmt::format("holds files this command does not write ({}); give it an empty or a new directory",
                       fmt::join(foreign, ", ")));
    }
    mode = st.st_mode & 07777;
  } else if (errno != ENOENT) {
    fail(kIoError, path_, std::strerror(errno));
  }
  if (::mkdir(partial_.c_str(), 0777) != 0) {
    const int e = errno;
    // abandon removes the parents made above before the error is reported.
    abandon();
    fail(kIoError, partial_, std::strerror(e));
  }
  slot_ = register_partial(partial_.c_str());
  if (mode) ::chmod(partial_.c_str(), *mode);
}

OutputDirectory::~OutputDirectory() {
  if (!committed_) abandon();
}

void OutputDirectory::abandon() noexcept {
  outputs_.clear();  // their unnamed files go first
  if (!partial_.empty()) remove_directory_of_files(partial_.c_str());
  unregister_partial(slot_);
  for (auto it = created_.rbegin(); it != created_.rend(); ++it) ::rmdir(it->c_str());
  created_.clear();
}

std::string OutputDirectory::path_of(const std::string& name) const { return (fs::path(path_) / name).string(); }

Output& OutputDirectory::add(const std::string& name) {
  // The Output gets a path inside the hidden sibling, so its own commit renames the file there and
  // not into the target.
  auto& output = *outputs_.emplace_back(std::make_unique<Output>((fs::path(partial_) / name).string()));
  output.within_set_ = true;
  output.shown_ = path_of(name);
  return output;
}

void OutputDirectory::commit() {
  check_inputs();
  for (auto& output : outputs_) output->commit();
  commit_point();
  // One step: the new directory takes the old one's place (or its name),
  // and the old files leave with the hidden name.
  struct stat st {};
  const bool replacing = ::lstat(target_.c_str(), &st) == 0;
  // RENAME_EXCHANGE swaps the two names so the target is never missing; RENAME_NOREPLACE fails
  // rather than overwrite a directory that appeared in the meantime.
  int rc = replacing ? ::renameat2(AT_FDCWD, partial_.c_str(), AT_FDCWD, target_.c_str(), RENAME_EXCHANGE)
                     : ::renameat2(AT_FDCWD, partial_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE);
  // A plain rename is the fallback only when nothing is being replaced, where no exchange is
  // needed.
  if (rc != 0 && (errno == EINVAL || errno == ENOSYS) && !replacing) rc = ::rename(partial_.c_str(), target_.c_str());
  if (rc != 0) {
    const int e = errno;
    abandon();
    fail(kIoError, path_, e == EINVAL ? "this file system cannot exchange two directories in one step" : std::strerror(e));
  }
  committed_ = true;
  unregister_partial(slot_);
  // After the exchange, the hidden name holds the old files, so removing it completes the
  // replacement.
  if (replacing) remove_directory_of_files(partial_.c_str());  // the old set
  for (auto& output : outputs_) note("wrote {}: {} bytes", display(output->shown_), output->written_);
  if (outputs_.size() > 1) note("{} files put in place together", outputs_.size());
}

}  // namespace cli
