// libFuzzer target for the binder reader and the walks over its tree: any
// text must end in items or an error, never a crash or a stack overflow.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "parsers/scrivener.hpp"

namespace scrivener = parsers::scrivener;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto items = scrivener::parse_scrivx_text(input);
  if (!items) return 0;
  for (bool research : {false, true}) {
    for (bool non_compiled : {false, true}) {
      (void)scrivener::collect_unit_metas(*items, research, non_compiled);
      (void)scrivener::collect_set_aside(*items, research, non_compiled);
    }
  }
  std::vector<source_files::binder_watch::BinderEntry> rows;
  source_files::binder_watch::walk(scrivener::to_binder_nodes(*items), {}, source_files::binder_watch::Area::Draft,
                                   rows);
  return 0;
}
