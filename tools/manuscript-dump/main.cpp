// Developer tool: prints as JSON what the parsers make of a manuscript file.
// Usage: manuscript-dump <path.fdx>
#include <cstdio>
#include <iostream>
#include <variant>

#include "commands/parsers/fdx.hpp"
#include "commands/parsers/fdx_dump.hpp"

namespace fdx = commands::parsers::fdx;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: manuscript-dump <path.fdx>\n");
    return 2;
  }
  auto result = fdx::read_fdx_file(argv[1]);
  if (auto* failure = std::get_if<fdx::FdxFailure>(&result)) {
    nlohmann::ordered_json j;
    j["error"] = failure->error;
    j["code"] = failure->code;
    j["message"] = failure->message;
    std::cout << j.dump(2) << "\n";
    return 1;
  }
  std::cout << fdx::dump(std::get<fdx::FdxDocument>(result)).dump(2) << "\n";
  return 0;
}
