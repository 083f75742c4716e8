/*
 * Turns stored text or a random seed into an install id and writes one to its file. Both makers
 * give the same form, so an id made here passes the sanitizer unchanged when it is read again.
 */
#include "updates/install_id.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>

#include "support/app_dirs.hpp"
#include "support/sha256.hpp"
#include "support/text.hpp"
#include "support/unique_fd.hpp"

namespace updates::install_id {

std::optional<std::string> sanitize_install_id(std::string_view text) {
  const std::string_view trimmed = support::text::trim_unicode_whitespace(text);
  if (trimmed.size() != 32) return std::nullopt;
  std::string id;
  id.reserve(32);
  for (char c : trimmed) {
    if (c >= 'A' && c <= 'F') {
      // Folds by offset: 'C' - 'A' + 'a' is 'c'.
      id += static_cast<char>(c - 'A' + 'a');
    } else if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) {
      id += c;
    } else {
      return std::nullopt;
    }
  }
  return id;
}

std::string install_id_from_seed(std::string_view seed) {
  const auto digest = support::hash::sha256(seed);
  // Sixteen bytes give two digits each, the 32 that sanitize_install_id asks for.
  return support::hash::hex_lower(digest.data(), 16);
}

std::error_code persist_install_id(const std::filesystem::path& dir, std::string_view file_name,
                                   std::string_view bytes) {
  if (auto ec = support::app_dirs::create_private_dir(dir)) return ec;
  const std::filesystem::path path = dir / file_name;
  support::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, support::app_dirs::kPrivateFileMode));
  if (!fd.valid()) return {errno, std::generic_category()};
  if (auto ec = support::write_all(fd.get(), bytes)) return ec;
  // The result of closing is returned too, so an error that shows up only then still reaches the
  // caller.
  return fd.close();
}

}  // namespace updates::install_id
