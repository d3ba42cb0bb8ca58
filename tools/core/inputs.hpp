// Files the tool reads. Inputs are mapped, and read in place by views, which
// is what makes the tool fast on device-scale files. A mapping shows the file
// as it is now: if another process shortens or rewrites an input while the
// tool reads it (a `cp` over it, a job rewriting it in place), what is read
// is no longer the file (zeros where pages were lost: the library's fault
// guard absorbs the faults). Before anything the command made leaves it (a
// line on standard output, a file put in place) and once more at its end,
// every open input is checked: a changed one ends the command with
// "vorn-package: FILE: changed while being read" and exit status 2, its
// outputs left unwritten, never an answer made of what was not the file.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <vorn_package/vorn_package.hpp>

namespace cli {

using namespace vorn_package;

// What an input holds: a stream (a pipe) that holds a message is read up to
// the message's end, which its framing announces; other inputs to the end.
enum class Content { Bytes, Message };

// A mapped input file, among the open inputs while it lives.
class Input {
 public:
  // Ends the command on an I/O error.
  explicit Input(std::string path, Content content = Content::Bytes);
  ~Input();
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;

  std::span<const std::uint8_t> bytes() const { return file_.bytes(); }
  const std::string& path() const { return path_; }
  // Ends the command when the file changed while being read.
  void check() const;

 private:
  std::string path_;
  MappedFile file_;
};

// Ends the command when any open input changed while being read.
void check_inputs();

// Whether the file of this device and inode is one this run has read.
bool is_input(std::uint64_t device, std::uint64_t inode);

// How much of a package the command reads. Its open always walks the
// structure; a command that goes on to use every part of it (the page's
// memory) has the whole file mapped at once, in large reads, rather than
// page by page as the walk reaches each: on a file partly out of the page
// cache, that is one 4 kB read per fault.
enum class Reading { Parts, Whole };

// A file of the kind the command asks for, read in place: the input and the
// view over it. Both file kinds are Cap'n Proto messages without a magic
// number; a file of the other kind is named as such.
struct OpenPackage {
  explicit OpenPackage(const std::string& path, Reading reading = Reading::Parts);
  Input input;
  PackageView view;
};
struct OpenReport {
  explicit OpenReport(const std::string& path);
  Input input;
  ProfileReportView view;
};

// The structure is checked; the consistency rules are not (validate them).
std::unique_ptr<OpenPackage> open_package(const std::string& path, Reading reading = Reading::Parts);
// Opened and validated, as a loader takes a package.
std::unique_ptr<OpenPackage> open_valid_package(const std::string& path);
std::unique_ptr<OpenReport> open_report(const std::string& path);

}  // namespace cli
