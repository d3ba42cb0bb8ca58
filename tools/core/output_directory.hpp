// A set of files written as one: all of them or none.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/output.hpp"

namespace cli {

// A directory of files that appear together or not at all, whatever ends
// the command (a failure, a signal, a kill -9): the directory is the
// command's own. The new set is written into a hidden sibling,
// ".NAME.vp-partial", and takes the directory's place in one step (exchanged
// with the old directory, whose files then go). That sibling is the one
// place a killed run leaves anything, and the next run into the same
// directory clears it first. An existing directory that holds a file the
// command does not write is refused (its files are not the command's to
// replace); missing parents are made, and removed again on a failure.
class OutputDirectory {
 public:
  // `ours(name)`: whether a file of this name is one the command writes.
  OutputDirectory(std::string path, std::function<bool(std::string_view)> ours);
  ~OutputDirectory();
  OutputDirectory(const OutputDirectory&) = delete;
  OutputDirectory& operator=(const OutputDirectory&) = delete;

  // A file of the set, by its name in the directory.
  Output& add(const std::string& name);
  // The directory's path joined with a file's name, as messages show it.
  std::string path_of(const std::string& name) const;
  void commit();

 private:
  void abandon() noexcept;
  std::string path_;     // as given
  std::string target_;   // symlinks followed
  std::string partial_;  // the hidden sibling the set is written into
  std::vector<std::unique_ptr<Output>> outputs_;
  std::vector<std::string> created_;  // missing parents made, outermost first
  std::size_t slot_ = 0;              // in the registry that interrupts clean up
  bool committed_ = false;
};

}  // namespace cli
