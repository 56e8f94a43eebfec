#pragma once
// The elevated helper's work order: a list of operations, carried as compact JSON in a task file
// or one task per line of the helper's line protocol. The writer puts "op" first and then the
// fields in declared order (only the `keys` map is sorted); the reader is strict about the
// task's structure and gives each fault its own text, ending in " at line L column C".
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/result.hpp"

namespace dh {

struct Op {
  // Seal API keys into the key store in `dir`, then hand its files to `owner`.
  struct Keys {
    std::string dir;
    std::optional<std::string> owner;         // user name, "user:group", or a numeric id
    std::map<std::string, std::string> keys;  // provider id -> API key text
    bool operator==(const Keys&) const = default;
  };
  // Put the file `src` at the full path `dest`.
  struct Place {
    std::string src;
    std::string dest;
    std::optional<std::string> owner;
    bool movable = false;  // src may be moved instead of copied
    // The SHA-256 the bytes must have: a source that is not the user's own is checked against it
    // while it is copied. Written only when present, and only in the object form.
    std::optional<std::string> sha256;
    bool operator==(const Place&) const = default;
  };
  // Install Debian package files with apt-get, in order.
  struct Apt {
    std::vector<std::string> debs;
    bool operator==(const Apt&) const = default;
  };
  // Run one command: program followed by its arguments.
  struct Run {
    std::vector<std::string> argv;
    bool operator==(const Run&) const = default;
  };

  std::variant<Keys, Place, Apt, Run> value;

  Op(Keys v) : value(std::move(v)) {}
  Op(Place v) : value(std::move(v)) {}
  Op(Apt v) : value(std::move(v)) {}
  Op(Run v) : value(std::move(v)) {}
  bool operator==(const Op&) const = default;

  // "keys", "place", "apt" or "run".
  std::string_view tag() const;
};

struct Task {
  std::vector<Op> ops;
  bool operator==(const Task&) const = default;
};

// Compact JSON, no white space and no final line break: {"ops":[{"op":"place","src":...}]}.
// Text that is not valid UTF-8 is written with U+FFFD in its place.
std::string write_task(const Task& task);

// Reads one task: an object with "ops" (or an array holding only the operations list); each
// operation an object with "op" anywhere among its fields, or an array of the tag and the
// fields in declared order. Nothing but white space may follow.
Result<Task> read_task(std::string_view text);

}  // namespace dh
