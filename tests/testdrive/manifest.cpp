// testdrive echo FILE | testdrive resolve FILE ID...
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "manifest/manifest.hpp"
#include "platform/json_text.hpp"
#include "testdrive.hpp"

namespace {

// FILE is a path, "-" for standard input, or "--embedded" for the compiled-in document.
dh::Result<dh::Manifest> load(const std::string& file) {
  // Compared before any file is opened, so a file that really has this name must be given as
  // "./--embedded".
  if (file == "--embedded") return dh::Manifest::embedded();
  std::string text;
  if (file == "-") {
    // Stream buffer iterators take the characters unformatted, so white space reaches the parser
    // too.
    text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  } else {
    std::ifstream in(file, std::ios::binary);
    if (!in) return dh::fail("cannot open " + file);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return dh::Manifest::from_json(text);
}

int echo(std::span<char*> args) {
  if (args.size() != 1) {
    std::fputs("usage: testdrive echo FILE\n", stderr);
    return 2;
  }
  auto m = load(args[0]);
  if (!m) {
    // The reason goes to standard output, where the caller would otherwise read the echo; the exit
    // code 1 tells the two apart.
    std::printf("unreadable: %s\n", m.error().c_str());
    return 1;
  }
  std::printf("%s\n", dh::to_text(m->echo()).c_str());
  return 0;
}

int resolve(std::span<char*> args) {
  if (args.empty()) {
    std::fputs("usage: testdrive resolve FILE ID...\n", stderr);
    return 2;
  }
  auto m = load(args[0]);
  if (!m) {
    std::printf("unreadable: %s\n", m.error().c_str());
    return 1;
  }
  // Everything after FILE is an id. With none given the list is empty, and the manifest still
  // resolves it.
  std::vector<std::string> ids(args.begin() + 1, args.end());
  // One id per line, in the order resolve_selection returns them.
  for (const auto& id : m->resolve_selection(ids)) std::printf("%s\n", id.c_str());
  return 0;
}

}  // namespace

TESTDRIVE_COMMAND("echo", "FILE|-|--embedded", echo);
TESTDRIVE_COMMAND("resolve", "FILE|-|--embedded ID...", resolve);
