/*
 * Builds a roff manual page from a CLI11 app tree. manual_page walks the tool's own options, then
 * each subcommand, asking listed_options which options --help would show and handing them to
 * describe_options. Names, descriptions and footers pass through roff, directly or through bold,
 * italic and paragraphs, so a hyphen, backslash or leading dot in them prints as written instead
 * of being read by roff. The finished page is returned as one string and nothing is written here.
 */
#include "core/manual.hpp"

#include <fmt/format.h>

namespace cli {
namespace {

// Text as roff shows it literally: backslashes and hyphens escaped, a line
// that would start with a control character guarded, paragraphs (blank
// lines in the text) kept apart.
std::string roff(std::string_view text) {
  std::string out;
  bool line_start = true;
  for (char c : text) {
    // This is checked before line_start is updated, so the first character of the text counts as a
    // line start too: ".x" becomes "\&.x", which roff prints instead of treating as a request.
    if (line_start && (c == '.' || c == '\'')) out += "\\&";
    line_start = c == '\n';
    switch (c) {
      case '\\': out += "\\e"; break;
      case '-': out += "\\-"; break;
      default: out += c;
    }
  }
  return out;
}

std::string bold(std::string_view text) { return "\\fB" + roff(text) + "\\fR"; }
std::string italic(std::string_view text) { return "\\fI" + roff(text) + "\\fR"; }

// "-o, --output FILE" of an option; what its value is, in italics.
std::string option_names(const CLI::Option& o) {
  std::vector<std::string> names;
  for (const std::string& s : o.get_snames()) names.push_back(bold("-" + s));
  for (const std::string& l : o.get_lnames()) names.push_back(bold("--" + l));
  std::string text = fmt::format("{}", fmt::join(names, ", "));
  // The type name is added only when the option takes a value; a flag, which expects at most zero
  // items, shows just its names.
  if (o.get_items_expected_max() > 0 && !o.get_type_name().empty()) text += " " + italic(o.get_type_name());
  return text;
}

std::string positional(const CLI::Option& o) {
  const std::string name = italic(o.get_name(true));
  const bool many = o.get_items_expected_max() > 1;
  const std::string text = many ? name + "..." : name;
  // A positional taking several values shows as "FILE...", and an optional one is bracketed, as in
  // "[FILE...]".
  return o.get_required() ? text : "[" + text + "]";
}

// The options of an app that --help lists, positionals apart.
std::vector<const CLI::Option*> listed_options(const CLI::App& app, bool positionals) {
  return app.get_options([&](const CLI::Option* o) {
    // Every command's --help is said once, under the tool's options.
    const bool help = o->get_lnames() == std::vector<std::string>{"help"} && app.get_parent() != nullptr;
    // CLI11 hides an option from --help by giving it an empty group, so such an option is left out
    // here as well.
    return o->get_positional() == positionals && !o->get_group().empty() && !help;
  });
}

void describe_options(std::string& page, const std::vector<const CLI::Option*>& options) {
  for (const CLI::Option* o : options) {
    std::string what = o->get_description();
    if (!o->get_default_str().empty()) what += fmt::format(" (default: {})", o->get_default_str());
    if (o->get_required()) what += " Required.";
    page += fmt::format(".TP\n{}\n{}\n", option_names(*o), roff(what));
  }
}

// A footer's paragraphs as roff's.
std::string paragraphs(std::string_view text) {
  std::string out;
  std::size_t at = 0;
  // Splits the text at each blank line; a run of several blank lines leaves empty pieces, which
  // are skipped. For "a\n\n\n\nb": "a" from 0, an empty piece at 3, then "b" from 5 to the end; at
  // then becomes 8 and the loop stops.
  while (at <= text.size()) {
    std::size_t end = text.find("\n\n", at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view paragraph = text.substr(at, end - at);
    if (!paragraph.empty()) out += ".PP\n" + roff(paragraph) + "\n";
    at = end + 2;
  }
  return out;
}

}  // namespace

std::string manual_page(const CLI::App& tool, std::string_view version) {
  const std::string name = tool.get_name();
  std::string upper = name;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string description = tool.get_description();
  // Lowercased so the NAME line reads "tool \- does something" when the description starts like a
  // sentence.
  if (!description.empty()) description[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(description[0])));
  std::string page = fmt::format(".TH {} 1 \"\" \"{} {}\" \"User Commands\"\n", upper, name, version);
  page += fmt::format(".SH NAME\n{} \\- {}\n", roff(name), roff(description));
  page += fmt::format(".SH SYNOPSIS\n.B {}\n[\\fIOPTIONS\\fR] \\fICOMMAND\\fR [\\fICOMMAND OPTIONS\\fR] \\fIFILES\\fR...\n",
                      roff(name));
  page += ".SH DESCRIPTION\n" + paragraphs(tool.get_footer());
  page += ".SH OPTIONS\n";
  describe_options(page, listed_options(tool, false));
  page += ".SH COMMANDS\n";
  for (const CLI::App* command : tool.get_subcommands([](const CLI::App*) { return true; })) {
    page += fmt::format(".SS {}\n", roff(command->get_name()));
    std::string synopsis = bold(name + " " + command->get_name());
    for (const CLI::Option* o : listed_options(*command, true)) synopsis += " " + positional(*o);
    page += fmt::format(".B\n{} [\\fIOPTIONS\\fR]\n", synopsis);
    page += ".PP\n" + roff(command->get_description()) + ".\n";
    page += paragraphs(command->get_footer());
    const auto options = listed_options(*command, false);
    if (!options.empty()) page += ".PP\nOptions:\n";
    describe_options(page, options);
  }
  page += ".SH SEE ALSO\nThe README of vorn_package, and its Python module vorn_package.\n";
  return page;
}

}  // namespace cli
