// tensors: the bindings as tensors. Listed (dtype, shape, where they lie,
// their values' range), written to the files numpy and the model's tools
// read (.npz, .npy, .safetensors), or set from such a file into a new
// package.

#include <algorithm>
#include <cstring>
#include <memory>
#include <span>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/cli.hpp"
#include "core/inputs.hpp"
#include "core/options.hpp"
#include "core/output.hpp"
#include "core/standard_output.hpp"
#include "render/document.hpp"
#include "render/rows.hpp"
#include "render/table.hpp"
#include "render/text.hpp"

namespace cli {
namespace {

struct Options {
  std::string package, runtime_output, out, set;
  std::vector<std::string> only;
  FormatOption format;
};

std::vector<std::string> names_of(const std::vector<std::string>& lists) {
  std::vector<std::string> names;
  for (const std::string& list : lists) {
    std::size_t at = 0;
    while (at <= list.size()) {
      const std::size_t comma = std::min(list.find(',', at), list.size());
      if (comma == at) fail(kIoError, "--only", fmt::format("'{}' is not NAME[,NAME...]", list));
      names.push_back(list.substr(at, comma - at));
      at = comma + 1;
    }
  }
  return names;
}

TensorFileKind file_kind_of(const std::string& option, const std::string& path) {
  const auto kind = tensor_file_kind(path);
  if (!kind) fail(kIoError, option, fmt::format("{}: a file of tensors ends in .npz, .npy or .safetensors", display(path)));
  return *kind;
}

// The names of --only, each a binding of the package; for a file, an output
// only with the run's values.
void check_only(const OpenPackage& package, const std::vector<std::string>& only, bool runtime, bool to_file) {
  for (const std::string& name : only) {
    bool input = false, output = false;
    for (auto list : {package.view.inputs(), package.view.weights()}) {
      for (BindingView b : list) input |= b.name() == name;
    }
    for (BindingView b : package.view.outputs()) output |= b.name() == name;
    if (!input && !output) {
      fail(kIoError, "--only", fmt::format("'{}' is no binding of {}", display(name), display(package.input.path())));
    }
    if (to_file && !input && !runtime) {
      fail(kIoError, "--only",
           fmt::format("'{}' is an output: its values come from a run; give the run's --runtime-output", display(name)));
    }
  }
}

// --set FILE -o NEW.vpkg: the package with FILE's tensors in its segments.
int set_tensors(const Options& o) {
  if (o.out.empty() || o.out == "-") fail(kIoError, "--set", "needs -o NEW.vpkg, the package to write");
  if (tensor_file_kind(o.out)) fail(kIoError, "-o", "with --set, -o names the new package, not a file of tensors");
  const TensorFileKind kind = file_kind_of("--set", o.set);
  auto package = open_valid_package(o.package);
  // A .npy file's one tensor has no name: --only names its binding.
  const auto names = names_of(o.only);
  if (kind == TensorFileKind::Npy && names.size() != 1) {
    fail(kIoError, "--set", "a .npy file holds one tensor: name its binding with --only NAME");
  }
  Input file(o.set);
  // Each tensor's name, type and shape are checked before its bytes are
  // read: a file that could not be set costs nothing to refuse.
  const TensorCheck settable = settable_tensor_check(package->view);
  auto tensors = read_tensor_file(file.bytes(), kind, [&](TensorHeader header) {
    if (kind == TensorFileKind::Npy) header.name = names[0];
    return settable(header);
  });
  if (!tensors) fail(kIoError, o.set, tensors.error().message());
  if (kind == TensorFileKind::Npy) (*tensors)[0].name = names[0];
  auto app = package->view.to_application();
  if (!app) fail(o.package, app.error());
  auto changed = with_tensors(std::move(*app), *tensors);
  if (!changed) fail(kIoError, o.set, changed.error().message());
  std::vector<std::uint8_t> bytes;
  if (auto written = changed->write(bytes); !written) fail(o.out, written.error());
  check_inputs();
  write_file(o.out, bytes);
  print_out(fmt::format("{}: {} with {} tensor{} of {} ({} bytes)\n", display(o.out), display(o.package), tensors->size(),
                        tensors->size() == 1 ? "" : "s", display(o.set), bytes.size()));
  return kSuccess;
}

int tensors(const Options& o) {
  if (!o.set.empty()) return set_tensors(o);
  auto package = open_package(o.package, Reading::Whole);
  if (auto valid = package->view.validate(); !valid) fail(o.package, valid.error());
  std::unique_ptr<Input> runtime;
  if (!o.runtime_output.empty()) runtime = std::make_unique<Input>(o.runtime_output);
  const std::vector<std::string> only = names_of(o.only);
  check_only(*package, only, runtime != nullptr, !o.out.empty());
  if (!o.out.empty()) {
    // The file: every tensor with values (outputs only with a runtime
    // output), streamed from the package into the file.
    const TensorFileKind kind = file_kind_of("-o", o.out);
    // A name the file cannot carry is the file's trouble, known before it
    // is begun.
    for (auto list : {package->view.inputs(), package->view.outputs(), package->view.weights()}) {
      for (BindingView b : list) {
        if (!only.empty() && std::find(only.begin(), only.end(), b.name()) == only.end()) continue;
        if (auto ok = tensor_file_name(kind, b.name()); !ok) fail(kIoError, o.out, ok.error().message());
      }
    }
    Output out(o.out);
    auto written = write_binding_tensors(
        package->view, runtime ? std::optional(runtime->bytes()) : std::nullopt, only, kind,
        [&](std::span<const std::uint8_t> piece) -> std::expected<void, PackageError> {
          // Weights no segment holds are zeros: large runs of them are holes.
          if (piece.size() >= (64u << 10) && piece[0] == 0 &&
              std::memcmp(piece.data(), piece.data() + 1, piece.size() - 1) == 0) {
            out.write_zeros(piece.size());
          } else {
            out.write(piece);
          }
          return {};
        });
    if (!written) {
      if (kind == TensorFileKind::Npy && written.error().message().starts_with("a .npy file holds one tensor")) {
        fail(kIoError, "-o", written.error().message() + ": pick it with --only NAME");
      }
      fail(runtime ? o.runtime_output : o.package, written.error());
    }
    check_inputs();
    out.commit();
    if (o.out != "-") {
      print_out(fmt::format("{}: {} tensor{} ({} bytes of data)\n", display(o.out), written->tensors,
                            written->tensors == 1 ? "" : "s", written->bytes));
    }
    return kSuccess;
  }
  // A binding at a time: a row keeps the values' statistics, not the
  // values, so the listing's memory is that of the largest tensor.
  // In binding order; a name of --only that is no binding's is the
  // library's refusal.
  std::vector<std::string> names;
  for (auto list : {package->view.inputs(), package->view.outputs(), package->view.weights()}) {
    for (BindingView b : list) {
      if (only.empty() || std::find(only.begin(), only.end(), b.name()) != only.end()) names.emplace_back(b.name());
    }
  }
  for (const std::string& name : only) {
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  std::vector<TensorRow> rows;
  for (const std::string& name : names) {
    auto bindings = binding_tensors(package->view, runtime ? std::optional(runtime->bytes()) : std::nullopt,
                                    std::span(&name, 1));
    if (!bindings) fail(runtime ? o.runtime_output : o.package, bindings.error());
    for (const BindingTensor& b : *bindings) rows.push_back(tensor_row(b));
  }
  Document doc(fmt::format("Tensors of {}{}:", display(o.package),
                           runtime ? fmt::format(", outputs from {}", display(o.runtime_output))
                                   : std::string(" (outputs' values with --runtime-output)")),
               fmt::format("Tensors of `{}`", markdown_cell(o.package)));
  doc.table(document_table("rows", std::span<const TensorRow>(rows), SIZE_MAX));
  print_document(doc, o.format.format());
  return kSuccess;
}

}  // namespace

Command add_tensors(CLI::App& command) {
  auto o = std::make_shared<Options>();
  command.add_option("PACKAGE", o->package, "The package")->required();
  command.add_option("--runtime-output", o->runtime_output, "A run's runtime output: the outputs' values");
  command.add_option("-o,--output", o->out,
                      "Write the tensors to FILE (.npz, .npy, .safetensors); with --set, the new package");
  command.add_option("--only", o->only, "NAME[,NAME...]: only these bindings");
  command.add_option("--set", o->set, "FILE: write a package whose inputs and weights hold FILE's tensors");
  add_format_option(command, o->format);
  command.footer(
      "Every binding as a tensor: its dtype, shape, tiles and the range of its values\n"
      "(outputs' with --runtime-output). With -o, the tensors written to .npz, .npy\n"
      "or .safetensors (--only picks); with --set FILE -o NEW.vpkg, a package whose\n"
      "inputs and weights hold FILE's tensors, nothing else changed.");
  return {&command, [o] { return tensors(*o); }};
}

}  // namespace cli
