/*
 * Answers from the one kept parse while path and stamp still match, and otherwise reads and parses
 * with the lock released, so a long parse does not hold up callers the kept one can serve.
 */
#include "watching/screenplay_cache.hpp"

namespace watching {

Outcome<ScreenplayCache::Document, parsers::fdx::FdxFailure> ScreenplayCache::read(
    const std::string& path, const std::function<void(std::string_view)>& on_bytes) {
  // Taken before the read: a save during it leaves a stamp that no longer matches.
  const auto before = source_files::source_guard::file_stamp(path);
  if (before) {
    std::lock_guard lock(mutex_);
    if (document_ && path_ == path && stamp_ == *before) return document_;
  }
  // Callers that miss together each read; the last to store wins.
  reads_.fetch_add(1, std::memory_order_relaxed);
  auto parsed = parsers::fdx::read_fdx_file(path, on_bytes);
  if (!parsed) return parsed.error();
  auto document = std::make_shared<const parsers::fdx::FdxDocument>(std::move(parsed).value());
  if (before && source_files::source_guard::settled(*before, now_ns_)) {
    std::lock_guard lock(mutex_);
    path_ = path;
    stamp_ = *before;
    document_ = document;
  }
  return document;
}

}  // namespace watching
