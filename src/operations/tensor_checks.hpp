// What a tensor from a file must be before it is set into a package or
// compared with a run's output: the rules of with_tensors() and verify(),
// written once over records and views, and run by a file's reader on each
// tensor's header before its bytes are read (read_tensor_file's check).
#pragma once

#include <algorithm>
#include <functional>
#include <optional>

#include <vorn_package/tensors.hpp>

#include "base/errors.hpp"
#include "base/guard.hpp"
#include "operations/tensor_files.hpp"
#include "operations/tensor_streams.hpp"

namespace vorn_package::detail {

template <class List>
auto find_binding(const List& list, std::string_view name) -> std::optional<std::remove_cvref_t<decltype(list[0])>> {
  for (const auto& b : list) {
    if (b.name() == name) return b;
  }
  return std::nullopt;
}

// A tensor set into the input or weight binding of its name.
template <class App>
Result<TensorLayout> check_settable(const App& app, const TensorHeader& t) {
  auto binding = find_binding(app.inputs(), t.name);
  if (!binding) binding = find_binding(app.weights(), t.name);
  if (!binding) {
    if (find_binding(app.outputs(), t.name)) {
      return invalid("{}: an output binding; only inputs and weights are set", printable(t.name));
    }
    return invalid("{}: no input or weight binding of that name", printable(t.name));
  }
  TensorLayout layout = layout_of(*binding);
  if (!tensor_type_fits(layout.type, t.type) || !std::ranges::equal(t.shape, layout.shape)) {
    return invalid("{}: the tensor is {} {}, its binding {} {}", printable(t.name), to_string(t.type),
                   shape_text(t.shape), to_string(layout.type), shape_text(layout.shape));
  }
  return layout;
}

// A reference tensor compared with the output binding of its name.
template <class App>
Result<TensorLayout> check_reference(const App& app, const TensorHeader& t) {
  const auto binding = find_binding(app.outputs(), t.name);
  if (!binding) return invalid("{}: the reference names no output binding of the package", printable(t.name));
  TensorLayout layout = layout_of(*binding);
  const bool type_fits = tensor_type_fits(layout.type, t.type);
  if (!type_fits || !std::ranges::equal(t.shape, layout.shape)) {
    const ElementTypeInfo& wanted = element_type_info(layout.type);
    return invalid("{}: the reference is {} {}, the output {} {}{}", printable(t.name), to_string(t.type),
                   shape_text(t.shape), to_string(layout.type), shape_text(layout.shape),
                   type_fits ? std::string()
                             : fmt::format("; save the reference as {} (numpy dtype '{}', safetensors {})",
                                           wanted.name, wanted.numpy, wanted.safetensors));
  }
  return layout;
}

// A rule above as a reader's check of each header, behind the library's
// catch boundary. `app` is held as given: records' accessor by value, a
// view by std::cref (the package outlives the check).
template <class App, class Rule>
TensorCheck tensor_check(App app, Rule rule) {
  return [app, rule](const TensorHeader& t) -> std::expected<void, PackageError> {
    return guarded<Result<void>>([&]() -> Result<void> {
      const std::unwrap_reference_t<App>& package = app;
      auto checked = rule(package, t);
      if (!checked) return std::unexpected(checked.error());
      return {};
    });
  };
}

}  // namespace vorn_package::detail
