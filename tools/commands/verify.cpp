// verify: a run's outputs against the model's reference, element by element
// under relative and absolute tolerances, and the tiles that hold the wrong
// values. Exit 0 when nothing mismatches, 1 when anything does (the
// verdict), 2 for trouble.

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

// Filled by CLI11 through the shared pointer in add_verify. by defaults to "tensor", so rows are
// per tensor unless --by tile. atol's 0 is only a placeholder: verify_run passes it on only when
// --atol was given, and otherwise leaves the tolerance to the library (the help gives 1e-8 for
// floats, exact for integers).
struct Options {
  std::string package, runtime_output, reference, by = "tensor";
  double rtol = 1e-5, atol = 0;
  FormatOption format;
};

// What the text and Markdown say first: the verdict, and where.
std::string verdict(const Verification& v) {
  // Totals are summed over every tensor row. A row with mismatches adds a phrase such as "3 in out
  // on tiles 0, 2". Its NaN note is absent when nan_mismatches is 0, reads "each" when every
  // mismatch is a NaN, and otherwise gives the count.
  std::uint64_t elements = 0, mismatches = 0;
  std::vector<std::string> where;
  for (const VerifyTensorRow& r : v.tensors) {
    elements += r.elements;
    mismatches += r.mismatches;
    if (r.mismatches) {
      where.push_back(fmt::format("{} in {} on tile{} {}{}", r.mismatches, display(r.key), r.tiles.size() == 1 ? "" : "s",
                                  fmt::join(r.tiles, ", "),
                                  r.nan_mismatches == 0 ? std::string()
                                  : r.nan_mismatches == r.mismatches
                                      ? std::string(" (each a NaN against a number)")
                                      : fmt::format(" ({} of them a NaN against a number)", r.nan_mismatches)));
    }
  }
  // Example: two outputs of 500 and 524 elements with no mismatches give "All 1024 elements of 2
  // outputs match". The tolerances printed are the ones the Verification reports, not the raw
  // options.
  std::string text = mismatches == 0
                         ? fmt::format("All {} elements of {} output{} match (rtol {}, atol {}).", elements,
                                       v.tensors.size(), v.tensors.size() == 1 ? "" : "s", v.rtol, v.atol)
                         : fmt::format("{} of {} elements mismatch (rtol {}, atol {}): {}.", mismatches, elements, v.rtol,
                                       v.atol, fmt::join(where, "; "));
  // Outputs the reference lacks are listed after the verdict, whether or not anything mismatched.
  if (!v.missing.empty()) {
    std::vector<std::string> names;
    for (const std::string& m : v.missing) names.push_back(display(m));
    text += fmt::format(" Not in the reference: {}.", fmt::join(names, ", "));
  }
  return text;
}

// Checks run in order before the verdict: the package is read whole and validated, the reference's
// kind is checked, the reference is read, and the comparison is made. Inputs are then checked for
// changes before anything is printed.
int verify_run(const Options& o, bool atol_given) {
  // Everything that goes wrong before the verdict is trouble (2), whatever
  // the library calls it.
  auto package = open_package(o.package, Reading::Whole);
  // An invalid package is kIoError here, not kInvalid, because this command's status 1 is reserved
  // for the verdict.
  if (auto valid = package->view.validate(); !valid) fail(kIoError, o.package, valid.error().message());
  Input runtime(o.runtime_output);
  const auto kind = tensor_file_kind(o.reference);
  if (!kind) fail(kIoError, "--reference", fmt::format("{}: a reference ends in .npz or .safetensors", display(o.reference)));
  // A .npy holds one unnamed array, and outputs are matched to reference tensors by name.
  if (*kind == TensorFileKind::Npy) fail(kIoError, "--reference", "a .npy file has no names: give an .npz or .safetensors");
  Input file(o.reference);
  // Each reference tensor's name, type and shape are checked before its
  // bytes are read.
  auto reference = read_tensor_file(file.bytes(), *kind, reference_tensor_check(package->view));
  if (!reference) fail(kIoError, o.reference, reference.error().message());
  // An empty reference would compare nothing and read as a match, so it is refused as trouble.
  if (reference->empty()) fail(kIoError, o.reference, "holds no tensors: nothing to compare");
  auto v = verify(package->view, runtime.bytes(), *reference,
                  VerifyOptions{.rtol = o.rtol, .atol = atol_given ? std::optional(o.atol) : std::nullopt});
  if (!v) fail(kIoError, o.runtime_output, v.error().message());
  // A changed input ends the command with status 2 here, before any line of the report leaves.
  check_inputs();
  const bool by_tile = verify_key(o.by) == VerifyKey::Tile;
  Document doc(fmt::format("Verification of {} against {}:", display(o.runtime_output), display(o.reference)),
               fmt::format("Verification of `{}` against `{}`", markdown_cell(o.runtime_output),
                           markdown_cell(o.reference)));
  doc.fact("by", o.by).facts(*v).text_line(verdict(*v)).markdown_paragraph(markdown_cell(verdict(*v)));
  // SIZE_MAX shows every row, whichever key the rows are grouped by.
  doc.table(by_tile ? document_table("rows", std::span<const VerifyTileRow>(v->tiles), SIZE_MAX)
                    : document_table("rows", std::span<const VerifyTensorRow>(v->tensors), SIZE_MAX));
  print_document(doc, o.format.format());
  return v->mismatched() ? kVerdict : kSuccess;
}

}  // namespace

Command add_verify(CLI::App& command) {
  auto o = std::make_shared<Options>();
  command.add_option("PACKAGE", o->package, "The package")->required();
  command.add_option("RUNTIME_OUTPUT", o->runtime_output, "The run's runtime output")->required();
  command.add_option("--reference", o->reference, "The expected outputs (.npz or .safetensors)")->required();
  command.add_option("--rtol", o->rtol, "Relative tolerance")->check(finite_non_negative())->capture_default_str();
  auto* atol = command.add_option("--atol", o->atol, "Absolute tolerance (default 1e-8 for floats; integers exact)")
                   ->check(finite_non_negative());
  add_choice_option(command, "--by", o->by, std::span(kVerifyKeys));
  add_format_option(command, o->format);
  command.footer(
      "A run's outputs against the model's reference, element by element as numpy's\n"
      "isclose: each output's mismatches, its worst element and the tiles that hold\n"
      "wrong values (--by tile: per tile). Exit status 0 when everything matches, 1\n"
      "when anything mismatches, 2 for trouble.");
  // atol->count() tells an explicit "--atol 0" apart from no --atol at all. Exits::Verdict makes
  // every error exit 2.
  return {&command, [o, atol] { return verify_run(*o, atol->count() > 0); }, Exits::Verdict};
}

}  // namespace cli
