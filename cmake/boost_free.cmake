# lf_check_boost_free(TARGET): proof that a library needs no Boost, at configure time and at
# build time.
#
# Configure: neither TARGET nor anything it links, however deep, is Boost::headers or lf_boost.
#
# Build: TARGET's sources compile once more, as the object library TARGET_boost_free (part of
# `all`), with Boost off the include path. Linking no Boost is not enough for that: Debian puts
# Boost in /usr/include, where every compile finds it. So this compile drops the compiler's own
# header folders (-nostdinc) and takes them back one by one, each folder that holds a boost/
# folder replaced by a folder of links to all its other entries (made under the build folder at
# configure time; configure again after installing a library into such a folder). Include
# folders that TARGET's own dependencies add are not mirrored: none of them holds Boost on
# Debian, where CI runs this.

function(_lf_find_boost_link target chain out)
  if(NOT TARGET ${target})
    return()
  endif()
  get_target_property(real ${target} ALIASED_TARGET)
  if(real)
    set(target ${real})
  endif()
  if(target STREQUAL "Boost::headers" OR target STREQUAL "lf_boost")
    set(${out} "${chain}" PARENT_SCOPE)
    return()
  endif()
  get_target_property(type ${target} TYPE)
  set(links)
  if(NOT type STREQUAL "INTERFACE_LIBRARY")
    get_target_property(direct ${target} LINK_LIBRARIES)
    if(direct)
      list(APPEND links ${direct})
    endif()
  endif()
  get_target_property(iface ${target} INTERFACE_LINK_LIBRARIES)
  if(iface)
    list(APPEND links ${iface})
  endif()
  foreach(lib IN LISTS links)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" lib "${lib}")
    _lf_find_boost_link(${lib} "${chain} -> ${lib}" found)
    if(found)
      set(${out} "${found}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()

# Runs once the whole project is configured, so that every target TARGET may link exists. A
# deferred call reads its variables when it runs, hence the name written into it here.
function(lf_check_boost_free target)
  cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY [[${PROJECT_SOURCE_DIR}]] CALL _lf_check_boost_free [[${target}]])")
endfunction()

function(_lf_check_boost_free target)
  _lf_find_boost_link(${target} ${target} chain)
  if(chain)
    message(FATAL_ERROR "${target} must build without Boost, but links it: ${chain}")
  endif()

  # The fuzz build makes only what its targets link.
  if(LF_FUZZ OR NOT CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    return()
  endif()
  set(flags -nostdinc)
  set(replaced)
  foreach(dir IN LISTS CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES)
    if(IS_DIRECTORY ${dir}/boost)
      string(MAKE_C_IDENTIFIER "${dir}" id)
      set(mirror ${CMAKE_BINARY_DIR}/boost-free/${id})
      file(MAKE_DIRECTORY ${mirror})
      file(GLOB entries RELATIVE ${dir} ${dir}/*)
      list(REMOVE_ITEM entries boost)
      # Links made by an earlier configure stay, so that nothing there looks newer to the build.
      file(GLOB stale RELATIVE ${mirror} LIST_DIRECTORIES true ${mirror}/*)
      list(REMOVE_ITEM stale ${entries})
      list(TRANSFORM stale PREPEND ${mirror}/)
      if(stale)
        file(REMOVE ${stale})
      endif()
      foreach(entry IN LISTS entries)
        if(NOT IS_SYMLINK ${mirror}/${entry})
          file(CREATE_LINK ${dir}/${entry} ${mirror}/${entry} SYMBOLIC)
        endif()
      endforeach()
      list(APPEND replaced ${dir})
      set(dir ${mirror})
    endif()
    list(APPEND flags -isystem${dir})
  endforeach()
  if(NOT replaced)
    message(STATUS "${target}: no system header folder holds Boost; its Boost-free compile "
                   "checks only that it links none")
  endif()

  get_target_property(sources ${target} SOURCES)
  get_target_property(links ${target} LINK_LIBRARIES)
  add_library(${target}_boost_free OBJECT ${sources})
  target_link_libraries(${target}_boost_free PRIVATE ${links})
  target_include_directories(${target}_boost_free PRIVATE
                             $<TARGET_PROPERTY:${target},INCLUDE_DIRECTORIES>)
  target_compile_options(${target}_boost_free PRIVATE ${flags})
endfunction()
