# One static library per subsystem folder, in dependency order. A library sees
# only its own folder and the folders below it: its include root holds links to
# exactly those, so an include that points upward fails to compile. Headers
# generated for a folder (QC_GENERATED_SRC/<folder>/) are seen the same way,
# through a second root of links. cmake/check_includes.cmake (a test) refuses
# what the roots cannot: ".." or absolute include paths, and upward includes in
# headers no file of their own folder includes.
set(QC_LAYERS_DIR ${CMAKE_BINARY_DIR}/layers)
set(QC_SRC ${CMAKE_SOURCE_DIR}/src)
set(QC_LAYER_MAP ${QC_LAYERS_DIR}/visible_folders.cmake)
set_property(GLOBAL PROPERTY QC_LAYER_MAP_TEXT "# The folders each src folder sees; written by cmake/subsystems.cmake.\n")

# qc_subsystem(NAME FOLDERS f... SOURCES s... DEPENDS lib...)
# FOLDERS are the folders the library owns; it also sees those of DEPENDS.
function(qc_subsystem name)
  cmake_parse_arguments(L "" "" "FOLDERS;SOURCES;DEPENDS" ${ARGN})
  set(visible ${L_FOLDERS})
  foreach(dep ${L_DEPENDS})
    get_property(dep_visible GLOBAL PROPERTY QC_VISIBLE_${dep})
    list(APPEND visible ${dep_visible})
  endforeach()
  list(REMOVE_DUPLICATES visible)
  set_property(GLOBAL PROPERTY QC_VISIBLE_${name} ${visible})

  foreach(folder ${L_FOLDERS})
    file(MAKE_DIRECTORY ${QC_GENERATED_SRC}/${folder})
    set_property(GLOBAL APPEND_STRING PROPERTY QC_LAYER_MAP_TEXT "set(QC_VISIBLE_FOLDERS_${folder} \"${visible}\")\n")
  endforeach()

  set(root ${QC_LAYERS_DIR}/${name})
  set(generated_root ${QC_LAYERS_DIR}/${name}.generated)
  file(REMOVE_RECURSE ${root} ${generated_root})
  file(MAKE_DIRECTORY ${root} ${generated_root})
  foreach(folder ${visible})
    file(CREATE_LINK ${QC_SRC}/${folder} ${root}/${folder} SYMBOLIC)
    file(CREATE_LINK ${QC_GENERATED_SRC}/${folder} ${generated_root}/${folder} SYMBOLIC)
  endforeach()

  set(sources)
  foreach(source ${L_SOURCES})
    if(IS_ABSOLUTE ${source})
      list(APPEND sources ${source})
    else()
      list(APPEND sources ${QC_SRC}/${source})
    endif()
  endforeach()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PRIVATE ${root} ${generated_root})
  target_link_libraries(${name} PUBLIC ${L_DEPENDS})
  if(QC_WERROR)
    target_compile_options(${name} PRIVATE -Werror)
  endif()
endfunction()

qc_subsystem(qc_support FOLDERS support SOURCES
  support/app_dirs.cpp support/hash.cpp support/json_strict.cpp support/json_text.cpp support/paths.cpp support/sha256.cpp support/source_kind.cpp
  support/text.cpp support/thread_start.cpp)
target_link_libraries(qc_support PUBLIC PkgConfig::DEPS nlohmann_json::nlohmann_json Threads::Threads
  ${CMAKE_DL_LIBS})
# The revision's source is rewritten before support compiles it.
target_sources(qc_support PRIVATE ${QC_BUILD_ID_SOURCE})
add_dependencies(qc_support qc_build_info)

qc_subsystem(qc_diagnostics FOLDERS diagnostics DEPENDS qc_support SOURCES
  diagnostics/bundle.cpp diagnostics/crash_signal.cpp diagnostics/debug_log.cpp diagnostics/debug_log_commands.cpp
  diagnostics/diagnostics.cpp diagnostics/log_event.cpp diagnostics/logging.cpp diagnostics/panic_handler.cpp
  diagnostics/thread_signal_stack.cpp)
# The program's pthread_create (thread_signal_stack.cpp) must be the one the
# shared libraries' threads are started through too.
target_link_options(qc_diagnostics INTERFACE "LINKER:--export-dynamic-symbol=pthread_create")

qc_subsystem(qc_host FOLDERS host DEPENDS qc_diagnostics SOURCES
  host/acl.cpp host/assets.cpp host/bridge_script.cpp host/config.cpp host/desktop_entry.cpp host/dispatch.cpp
  host/embedded_assets.cpp host/router.cpp host/shell.cpp host/thread_pool.cpp
  ${QC_ASSETS_CPP} ${QC_ICON_CPP})

qc_subsystem(qc_store FOLDERS store DEPENDS qc_diagnostics SOURCES
  store/db_account.cpp store/db_health.cpp store/db_journal.cpp store/db_mappings.cpp store/db_schema.cpp store/db_settings.cpp
  store/db_sources.cpp store/db_stmt.cpp store/db_sync_ops.cpp store/db_tuning.cpp store/db_units.cpp store/offline_queue.cpp
  store/project_identity.cpp store/source_identity.cpp store/source_settings.cpp store/store_open.cpp)

qc_subsystem(qc_state FOLDERS state DEPENDS qc_store SOURCES
  state/core_state.cpp)

qc_subsystem(qc_source_files FOLDERS source_files DEPENDS qc_diagnostics SOURCES
  source_files/binder_watch.cpp source_files/cloud_sync.cpp source_files/source_guard.cpp)

qc_subsystem(qc_parsers FOLDERS parsers DEPENDS qc_source_files SOURCES
  parsers/fdx.cpp parsers/fdx_dump.cpp parsers/fdx_units.cpp parsers/parsers.cpp parsers/rtf.cpp
  parsers/rtf_codepages.cpp parsers/scrivener.cpp parsers/xml_reader.cpp)

qc_subsystem(qc_watching FOLDERS watching DEPENDS qc_parsers qc_state qc_host SOURCES
  watching/binder_settle.cpp watching/commands.cpp watching/fdx_watcher.cpp watching/file_changes.cpp
  watching/fingerprint.cpp watching/loop_clock.cpp watching/native_open.cpp watching/presence_rounds.cpp watching/scrivener_documents.cpp
  watching/scrivener_watcher.cpp watching/screenplay_cache.cpp watching/volume_probe.cpp watching/watch_registry.cpp watching/watch_retry.cpp
  watching/watch_signals.cpp watching/watcher_events.cpp watching/watcher_loop.cpp watching/watcher_support.cpp)

qc_subsystem(qc_sync FOLDERS sync DEPENDS qc_watching SOURCES
  sync/account_commands.cpp sync/baseline_diff.cpp sync/commands.cpp sync/identity.cpp sync/offline_queue_store.cpp
  sync/registry_commands.cpp sync/source_presence.cpp sync/source_resolution.cpp sync/source_scope.cpp
  sync/sync_engine.cpp sync/unit_derivation.cpp)

# Without the self-updater only the identity the page reports under is built.
set(QC_UPDATES_SOURCES updates/commands.cpp updates/install_id.cpp)
if(QC_SELF_UPDATE)
  list(APPEND QC_UPDATES_SOURCES updates/fetch.cpp updates/minisign.cpp updates/self_update_commands.cpp
    updates/updater.cpp)
endif()
qc_subsystem(qc_updates FOLDERS updates DEPENDS qc_host SOURCES ${QC_UPDATES_SOURCES})
# Seen by every library and program above: whether the updater is built in.
if(QC_SELF_UPDATE)
  target_compile_definitions(qc_updates PUBLIC QC_SELF_UPDATE=1)
  target_link_libraries(qc_updates PRIVATE PkgConfig::CURL)
else()
  target_compile_definitions(qc_updates PUBLIC QC_SELF_UPDATE=0)
endif()

qc_subsystem(qc_credentials FOLDERS credentials DEPENDS qc_state qc_host SOURCES
  credentials/auth.cpp credentials/keyring.cpp)

qc_subsystem(qc_support_bundle FOLDERS support_bundle DEPENDS qc_state qc_host SOURCES
  support_bundle/commands.cpp)

qc_subsystem(qc_app FOLDERS app DEPENDS qc_sync qc_updates qc_credentials qc_support_bundle SOURCES
  app/command_table.cpp app/commands.cpp app/notice.cpp app/source_removal.cpp app/startup.cpp app/tray.cpp
  app/tray_host.cpp app/mini_window/floating.cpp app/mini_window/floating_geometry.cpp)
# Programs built on the whole application see every folder.
target_include_directories(qc_app INTERFACE ${QC_LAYERS_DIR}/qc_app ${QC_LAYERS_DIR}/qc_app.generated)

get_property(QC_LAYER_MAP_TEXT GLOBAL PROPERTY QC_LAYER_MAP_TEXT)
file(CONFIGURE OUTPUT ${QC_LAYER_MAP} CONTENT "${QC_LAYER_MAP_TEXT}" @ONLY)
