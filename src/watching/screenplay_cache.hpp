#pragma once

// The last parse of a watched screenplay, shared by the syncs of it and the
// command that parses it for the page while it is watched, so that a settled
// save is parsed once for both. Any thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "parsers/fdx.hpp"
#include "source_files/source_guard.hpp"
#include "support/result.hpp"

namespace watching {

class ScreenplayCache {
 public:
  using Document = std::shared_ptr<const parsers::fdx::FdxDocument>;

  // `now_ns` is the clock a file's last change is measured against (empty:
  // the system's); tests pass one they move by hand.
  explicit ScreenplayCache(source_files::source_guard::WallClock now_ns = {}) : now_ns_(std::move(now_ns)) {}

  // The screenplay at `path` as `parsers::fdx::read_fdx_file` gives it: the
  // kept parse while the file keeps the stamp it had before that parse's
  // read, else read and parsed, and kept when that stamp's change lies a
  // second or more in the past. `on_bytes` sees the bytes of a read.
  Outcome<Document, parsers::fdx::FdxFailure> read(const std::string& path,
                                                   const std::function<void(std::string_view)>& on_bytes = {});

  // Reads of the file, rather than answers from here.
  std::uint64_t reads() const { return reads_.load(std::memory_order_relaxed); }

 private:
  const source_files::source_guard::WallClock now_ns_;
  std::mutex mutex_;
  std::string path_;                             // guarded by mutex_
  source_files::source_guard::FileStamp stamp_;  // guarded by mutex_
  Document document_;                            // guarded by mutex_
  std::atomic<std::uint64_t> reads_{0};
};

}  // namespace watching
