# qm_write_target_links(file), deferred to the end of the top folder so that every folder is
# configured and every link made: writes what each target of the build links directly, one line
# per link, "target<TAB>item<TAB>kind", where kind is "ours" for a target this project builds and
# "third-party" for anything else (an imported target such as OpenSSL::Crypto, or a plain library
# name), and one line "target<TAB>-<TAB>defined" for every target, links or none.
# scripts/check-layers holds these links to the table of docs/ARCHITECTURE.md: they are what
# CMake itself resolved, not a reading of the CMakeLists files.

# The targets of `folder` and of the folders below it, into `out`.
function(qm_collect_targets folder out)
  get_property(targets DIRECTORY "${folder}" PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subfolders DIRECTORY "${folder}" PROPERTY SUBDIRECTORIES)
  foreach(subfolder IN LISTS subfolders)
    qm_collect_targets("${subfolder}" more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(qm_write_target_links file)
  qm_collect_targets("${CMAKE_SOURCE_DIR}" targets)
  set(lines "")
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "UTILITY")
      continue()
    endif()
    string(APPEND lines "${target}\t-\tdefined\n")
    # What the target links itself and what it passes on (a static library's private links
    # appear there as $<LINK_ONLY:...>); an interface library has only the latter.
    set(items "")
    foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
      if(property STREQUAL "LINK_LIBRARIES" AND type STREQUAL "INTERFACE_LIBRARY")
        continue()
      endif()
      get_target_property(more ${target} ${property})
      if(more)
        list(APPEND items ${more})
      endif()
    endforeach()
    list(TRANSFORM items REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1")
    list(REMOVE_DUPLICATES items)
    foreach(item IN LISTS items)
      # A link made from another folder than the target's is recorded between "::@(folder)" and
      # "::@" markers, which name no library.
      if(item MATCHES "^::@")
        continue()
      endif()
      set(kind third-party)
      if(TARGET "${item}")
        get_target_property(imported ${item} IMPORTED)
        if(NOT imported)
          set(kind ours)
        endif()
      endif()
      string(APPEND lines "${target}\t${item}\t${kind}\n")
    endforeach()
  endforeach()
  file(WRITE "${file}" "${lines}")
endfunction()
