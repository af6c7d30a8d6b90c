/*
 * Builds the help and version texts as strings and leaves the writing to the caller. Each option
 * becomes a Row of names and description, Table lines the rows up, and the public functions put
 * the result into a fixed layout.
 */
#include "cli/internal/help.h"

#include <algorithm>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "base/quote.h"
#include "base/utf8.h"

namespace quorvane::cli::internal {
namespace {

constexpr std::string_view kIndent = "   ";

using Row = std::pair<std::string, std::string>;

// An ill-formed byte counts as one character. DecodeRune gives a width of at least 1 for text that
// is not empty, so the loop ends.
std::size_t Width(std::string_view text) {
  std::size_t runes = 0;
  while (!text.empty()) {
    text.remove_prefix(utf8::DecodeRune(text).width);
    ++runes;
  }
  return runes;
}

// Consecutive lines of two cells, the first padded so that the second ones start in one
// column, two blanks beyond the widest first cell (widths counted in characters).
std::string Table(std::span<const Row> rows) {
  // First cells of 5 and 9 characters give column 11, so they are padded with 6 and 2 blanks.
  std::size_t column = 0;
  for (const Row& row : rows) column = std::max(column, Width(row.first));
  column += 2;
  std::string out;
  for (const Row& row : rows) {
    out += row.first;
    out.append(column - Width(row.first), ' ');
    out += row.second;
    out += '\n';
  }
  return out;
}

// The dashes depend on the length, not on which name is the alias: a text option "config" with
// alias "c" gives "--config value, -c value" after the indent.
std::string NamesCell(const Option& option) {
  std::string cell(kIndent);
  auto add = [&](const std::string& name) {
    cell += name.size() == 1 ? "-" : "--";
    cell += name;
    if (option.kind == Option::Kind::kText) cell += " value";
  };
  add(option.name);
  if (!option.alias.empty()) {
    cell += ", ";
    add(option.alias);
  }
  return cell;
}

// The result is a view into `text`, so the caller must keep that alive; blanks alone give an empty
// view.
std::string_view TrimBlanks(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\n\v\f\r";
  std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

std::string Description(const Option& option) {
  std::string text = option.usage;
  if (option.kind == Option::Kind::kSwitch) {
    text += " (default: false)";
  } else if (!option.default_value.empty()) {
    text += " (default: " + Quote(option.default_value) + ")";
  }
  // Trimming removes the blank before "(default: ...)" when the usage is empty. The variable's
  // name is added afterwards, so its leading blank stays.
  std::string description(TrimBlanks(text));
  if (!option.env.empty()) description += " [$" + option.env + "]";
  return description;
}

Row OptionRow(const Option& option) { return {NamesCell(option), Description(option)}; }

}  // namespace

std::string HelpText(const App& app) {
  const Command& help = app.help_command;
  std::string names = fmt::format("{}{}", kIndent, help.name);
  if (!help.alias.empty()) names += ", " + help.alias;
  const Row command_rows[] = {{names, help.usage}};
  std::vector<Row> option_rows;
  for (const Option& option : app.options) option_rows.push_back(OptionRow(option));
  option_rows.push_back(OptionRow(app.help_switch));
  option_rows.push_back(OptionRow(app.version_switch));
  // Each table ends its last row with a newline, so the "\n" after {5} makes the blank line before
  // GLOBAL OPTIONS.
  return fmt::format(
      "NAME:\n{0}{1} - {2}\n\nUSAGE:\n{0}{3}\n\nVERSION:\n{0}{4}\n\nCOMMANDS:\n{5}\n"
      "GLOBAL OPTIONS:\n{6}",
      kIndent, app.name, app.usage, app.usage_text, app.version, Table(command_rows),
      Table(option_rows));
}

std::string HelpCommandHelpText(const App& app, std::string_view help_name) {
  const Command& help = app.help_command;
  const Row option_rows[] = {OptionRow(app.help_switch)};
  // The closing {0} adds a last line that holds nothing but the indent.
  return fmt::format(
      "NAME:\n{0}{1} {2} - {3}\n\nUSAGE:\n{0}{1} {2} [command options] {4}\n\nOPTIONS:\n{5}{0}\n",
      kIndent, help_name, help.name, help.usage, help.args_usage, Table(option_rows));
}

std::string VersionLine(const App& app) {
  return fmt::format("{} version {}\n", app.name, app.version);
}

// "/usr/bin/" gives "bin". Unless it is one of the two fixed answers, the result points into
// `path` and must not outlive its text.
std::string_view BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  if (std::size_t slash = path.rfind('/'); slash != std::string_view::npos) {
    path.remove_prefix(slash + 1);
  }
  return path;
}

}  // namespace quorvane::cli::internal
