# qm_write_target_links(file), deferred to the end of the top folder so that every folder is
# configured and every link made: writes what CMake resolved for each target of the build, one
# line per fact, "target<TAB>item<TAB>kind[<TAB>more]":
#   target  -        defined      FOLDER   every target, links or none, with the folder (relative
#                                           to the source root) whose CMakeLists.txt defined it
#   target  item     ours                  a link to a target this project builds
#   target  item     third-party           a link to anything else: an imported target such as
#                                           OpenSSL::Crypto, a plain library name, a path, a flag
#   target  option   option                a link option (target_link_options, LINK_FLAGS), and
#                                           for the target "*" the linker flags of every target
#   target  path     source                a source file, as an absolute path, or a generator
#                                           expression such as $<TARGET_OBJECTS:...>
#   item    item2    brings                an imported target that links another itself (Qt's
#                                           Widgets brings Gui and Core), for every imported
#                                           target a target links, followed through
# scripts/check-layers holds these to the tables of docs/ARCHITECTURE.md: they are what CMake
# itself resolved, not a reading of the CMakeLists files.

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

# The link items of `target` (what it links itself and what it passes on; a static library's
# private links appear there as $<LINK_ONLY:...>), into `out`.
function(qm_link_items target out)
  get_target_property(type ${target} TYPE)
  get_target_property(imported ${target} IMPORTED)
  set(items "")
  foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
    # An interface library, or an imported target, has only what it passes on.
    if(property STREQUAL "LINK_LIBRARIES" AND (type STREQUAL "INTERFACE_LIBRARY" OR imported))
      continue()
    endif()
    get_target_property(more ${target} ${property})
    if(more)
      list(APPEND items ${more})
    endif()
  endforeach()
  list(TRANSFORM items REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1")
  # A link made from another folder than the target's is recorded between "::@(folder)" and
  # "::@" markers, which name no library.
  list(FILTER items EXCLUDE REGEX "^::@")
  list(REMOVE_DUPLICATES items)
  set(${out} ${items} PARENT_SCOPE)
endfunction()

function(qm_write_target_links file)
  qm_collect_targets("${CMAKE_SOURCE_DIR}" targets)
  set(lines "")
  set(imported_seen "")
  set(imported_todo "")
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "UTILITY")
      continue()
    endif()
    get_target_property(folder ${target} SOURCE_DIR)
    file(RELATIVE_PATH folder "${CMAKE_SOURCE_DIR}" "${folder}")
    if(folder STREQUAL "")
      set(folder ".")
    endif()
    string(APPEND lines "${target}\t-\tdefined\t${folder}\n")
    qm_link_items(${target} items)
    foreach(item IN LISTS items)
      set(kind third-party)
      if(TARGET "${item}")
        get_target_property(imported ${item} IMPORTED)
        if(NOT imported)
          set(kind ours)
        elseif(NOT item IN_LIST imported_seen)
          list(APPEND imported_seen "${item}")
          list(APPEND imported_todo "${item}")
        endif()
      endif()
      string(APPEND lines "${target}\t${item}\t${kind}\n")
    endforeach()
    foreach(property LINK_OPTIONS INTERFACE_LINK_OPTIONS)
      get_target_property(options ${target} ${property})
      if(NOT options)
        continue()
      endif()
      foreach(option IN LISTS options)
        string(APPEND lines "${target}\t${option}\toption\n")
      endforeach()
    endforeach()
    get_target_property(flags ${target} LINK_FLAGS)
    if(flags)
      separate_arguments(flags UNIX_COMMAND "${flags}")
      foreach(option IN LISTS flags)
        string(APPEND lines "${target}\t${option}\toption\n")
      endforeach()
    endif()
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(sources ${target} SOURCES)
      get_target_property(source_dir ${target} SOURCE_DIR)
      foreach(source IN LISTS sources)
        if(NOT source MATCHES "^\\$<")
          get_filename_component(source "${source}" ABSOLUTE BASE_DIR "${source_dir}")
        endif()
        string(APPEND lines "${target}\t${source}\tsource\n")
      endforeach()
    endif()
  endforeach()
  # What the imported targets bring, followed through every imported target they link.
  while(imported_todo)
    list(POP_FRONT imported_todo item)
    qm_link_items(${item} brought)
    foreach(other IN LISTS brought)
      if(TARGET "${other}")
        get_target_property(imported ${other} IMPORTED)
        if(imported)
          string(APPEND lines "${item}\t${other}\tbrings\n")
          if(NOT other IN_LIST imported_seen)
            list(APPEND imported_seen "${other}")
            list(APPEND imported_todo "${other}")
          endif()
        endif()
      endif()
    endforeach()
  endwhile()
  # Linker flags every target gets.
  string(TOUPPER "${CMAKE_BUILD_TYPE}" config)
  foreach(variable CMAKE_EXE_LINKER_FLAGS CMAKE_SHARED_LINKER_FLAGS CMAKE_MODULE_LINKER_FLAGS
                   CMAKE_EXE_LINKER_FLAGS_${config} CMAKE_SHARED_LINKER_FLAGS_${config}
                   CMAKE_MODULE_LINKER_FLAGS_${config} CMAKE_CXX_STANDARD_LIBRARIES CMAKE_C_STANDARD_LIBRARIES)
    if(${variable})
      separate_arguments(flags UNIX_COMMAND "${${variable}}")
      foreach(option IN LISTS flags)
        string(APPEND lines "*\t${option}\toption\n")
      endforeach()
    endif()
  endforeach()
  file(WRITE "${file}" "${lines}")
endfunction()
