// Reader of git-config-style INI files that fills a record described by a schema of sections
// and fields. Syntax: "[section]" or "[section "subsection"]" headers, "key = value" or a bare
// "key", ";" and "#" comments, double quotes with \" \\ \n \t escapes, a trailing "\" joining
// lines. Errors read "<name>:<line>:<column>: <message>" (column in bytes) for the syntax, and
// "<message> at section "S", variable "v"" for a value a field refuses. Entries the schema has
// no place for (unknown sections and keys, a subsection of a section that takes none) do not
// stop the reading; they are reported together, as one "warning:"/"warnings:" list, when the
// text is otherwise valid.
//
// Pure functions over the text and the fields' targets; a schema and its targets belong to one
// reading at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace quorvane::ini {

// Stores one key line. `blank` is a key without "="; the value is then empty. An error is a
// message such as "blank value not supported for type"; the reader adds its location.
using Setter = std::function<std::expected<void, std::string>(bool blank, std::string_view value)>;

// Names (ASCII) are matched without regard to letter case, as Unicode folds it (so KELVIN
// SIGN matches k), each "-" of the file's name taken as "_".
struct Field {
  std::string name;
  Setter set;
};

// The fields of one subsection, asked for at each of its headers ("[Client "nas-1"]") with its
// name as written (letter case kept, escapes undone); they store into that subsection's record.
using SubsectionFields = std::function<std::vector<Field>(const std::string& subsection)>;

struct Section {
  Section(std::string name, std::vector<Field> fields, SubsectionFields subsections = {})
      : name(std::move(name)), fields(std::move(fields)), subsections(std::move(subsections)) {}

  std::string name;
  std::vector<Field> fields;
  SubsectionFields subsections;  // empty: the section takes no subsection
};

// Fields that store into `target`, which must outlive the reading.
Field TextField(std::string name, std::string& target);    // the value as read
Field BoolField(std::string name, bool& target);           // a bare key is true
Field Int32Field(std::string name, std::int32_t& target);  // decimal, or hex after 0x

// Reads `text`, the content of a file called `name` (the first part of every position).
std::expected<void, Error> ReadText(std::string_view name, std::string_view text,
                                    std::span<const Section> schema);

// The largest file ReadFile accepts: 16 MiB, far beyond any configuration.
inline constexpr std::size_t kMaxFileSize = std::size_t{16} << 20;

// Reads the regular file at `path`, symlinks followed. Open and read failures read
// "open <path>: <reason>" and "read <path>: <reason>", with the system's reason in lower case
// ("no such file or directory", "is a directory"); anything else that is not a regular file (a
// FIFO, a device), "read <path>: not a regular file"; a longer file, "read <path>: file exceeds
// 16777216 bytes".
std::expected<void, Error> ReadFile(const std::string& path, std::span<const Section> schema);

}  // namespace quorvane::ini
