# The kit as an installed product: `cmake --install` (or `make install PREFIX=...`) and `make
# package` put the kit's static libraries, its public headers (under include/orvane-plugin-kit, a
# folder of its own), the generated protocol headers, the CMake package OrvanePluginKit with the
# one target orvane::plugin_kit, a pkg-config file and the host-side tools into a prefix. Nothing
# of the build machine's paths is written into the installed files: the package configuration
# finds its prefix from its own location, and dependencies are looked up again on the author's
# machine.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Libraries that belong to the sample, the tools or the tests (the testing/ folders), not to the kit.
set(ORVANE_NOT_KIT_REGEX "^orvane_(tools_|quillet|example|[a-z_]*testing$)")

get_property(orvane_all_libs GLOBAL PROPERTY ORVANE_LIBRARIES)
set(ORVANE_KIT_LIBRARIES ${orvane_all_libs})
list(FILTER ORVANE_KIT_LIBRARIES EXCLUDE REGEX "${ORVANE_NOT_KIT_REGEX}")
list(APPEND ORVANE_KIT_LIBRARIES orvane_genproto orvane_genproto_reflection)

add_library(orvane_plugin_kit INTERFACE)
target_link_libraries(orvane_plugin_kit INTERFACE ${ORVANE_KIT_LIBRARIES})
set_target_properties(orvane_plugin_kit PROPERTIES EXPORT_NAME plugin_kit)
# In-tree users (examples/) name the kit exactly as an outside author does.
add_library(orvane::plugin_kit ALIAS orvane_plugin_kit)

# The pkg-config modules behind the kit's imported PkgConfig:: targets, as
# PREFIX=modules=CMake targets (comma-separated). The package configuration makes the same
# targets again on the author's machine from the CMake packages Debian ships (gRPC brings
# protobuf, abseil, c-ares and RE2 along), which is quick: pkg-config over gRPC's modules took
# most of a plugin project's configure time.
set(ORVANE_PKG_TARGETS
  "ORVANE_GENPROTO_DEPS=grpc++ protobuf=gRPC::grpc++,protobuf::libprotobuf"
  "ORVANE_USERAGENT_RE2=re2=re2::re2"
  "ORVANE_GRPCPLUGIN_OPENSSL=openssl=OpenSSL::SSL,OpenSSL::Crypto"
  "ORVANE_PROXY_RE2=re2=re2::re2"
  "ORVANE_PROXY_CARES=libcares=c-ares::cares"
  "ORVANE_RUNTIME_ABSL=absl_synchronization=absl::synchronization")
set(known_pkg_targets)
set(ORVANE_PKG_TARGETS_TEXT)
foreach(entry IN LISTS ORVANE_PKG_TARGETS)
  string(REGEX REPLACE "=.*" "" prefix "${entry}")
  list(APPEND known_pkg_targets "PkgConfig::${prefix}")
  # PREFIX:target,target for the package configuration.
  string(REGEX REPLACE "^[^=]*=[^=]*=" "" targets "${entry}")
  list(APPEND ORVANE_PKG_TARGETS_TEXT "${prefix}:${targets}")
endforeach()
foreach(lib IN LISTS ORVANE_KIT_LIBRARIES)
  get_target_property(deps ${lib} INTERFACE_LINK_LIBRARIES)
  foreach(dep IN LISTS deps)
    if(dep MATCHES "^PkgConfig::" AND NOT dep IN_LIST known_pkg_targets)
      message(FATAL_ERROR "${lib} links ${dep}: add its modules to ORVANE_PKG_TARGETS in cmake/Install.cmake")
    endif()
    # Other imported targets must be ones the package configuration finds again.
    if(dep MATCHES "::" AND NOT dep MATCHES "^(PkgConfig|OpenSSL|Boost|ZLIB|Threads)::")
      message(FATAL_ERROR "${lib} links ${dep}: find it again in cmake/templates/OrvanePluginKitConfig.cmake.in")
    endif()
  endforeach()
endforeach()

set(ORVANE_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/OrvanePluginKit)

install(TARGETS ${ORVANE_KIT_LIBRARIES} orvane_plugin_kit EXPORT OrvanePluginKitTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT kit)
install(EXPORT OrvanePluginKitTargets NAMESPACE orvane:: DESTINATION ${ORVANE_INSTALL_CMAKEDIR}
        COMPONENT kit)

# Public headers, from the explicit list of cmake/PublicHeaders.cmake; the rest stays in the tree.
include(${CMAKE_CURRENT_LIST_DIR}/PublicHeaders.cmake)
set(unsorted_headers)
foreach(dir IN LISTS ORVANE_HEADER_FOLDERS)
  file(GLOB_RECURSE headers RELATIVE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/${dir}/*.h)
  foreach(header IN LISTS headers)
    if(header IN_LIST ORVANE_PUBLIC_HEADERS)
      continue()
    endif()
    set(internal OFF)
    foreach(pattern IN LISTS ORVANE_INTERNAL_HEADERS)
      if(header MATCHES "${pattern}")
        set(internal ON)
        break()
      endif()
    endforeach()
    if(NOT internal)
      list(APPEND unsorted_headers ${header})
    endif()
  endforeach()
endforeach()
if(unsorted_headers)
  list(JOIN unsorted_headers " " unsorted_headers)
  message(FATAL_ERROR "headers neither public nor internal: ${unsorted_headers}; add each to "
          "ORVANE_PUBLIC_HEADERS or ORVANE_INTERNAL_HEADERS in cmake/PublicHeaders.cmake")
endif()
foreach(header IN LISTS ORVANE_PUBLIC_HEADERS)
  if(NOT EXISTS ${PROJECT_SOURCE_DIR}/${header})
    message(FATAL_ERROR "cmake/PublicHeaders.cmake lists ${header}, which does not exist")
  endif()
  # An installed header may include only installed ones.
  file(STRINGS ${PROJECT_SOURCE_DIR}/${header} includes REGEX "^#include \"")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" included "${line}")
    string(REGEX REPLACE "/.*" "" folder "${included}")
    if(folder IN_LIST ORVANE_HEADER_FOLDERS AND NOT included IN_LIST ORVANE_PUBLIC_HEADERS)
      message(FATAL_ERROR "public header ${header} includes ${included}, which is not public "
              "(cmake/PublicHeaders.cmake)")
    endif()
  endforeach()
  get_filename_component(dir ${header} DIRECTORY)
  install(FILES ${header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/orvane-plugin-kit/${dir} COMPONENT kit)
endforeach()

configure_package_config_file(cmake/templates/OrvanePluginKitConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/OrvanePluginKitConfig.cmake INSTALL_DESTINATION ${ORVANE_INSTALL_CMAKEDIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/OrvanePluginKitConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/OrvanePluginKitConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/OrvanePluginKitConfigVersion.cmake
              cmake/OrvaneStaticExecutable.cmake
        DESTINATION ${ORVANE_INSTALL_CMAKEDIR} COMPONENT kit)

# pkg-config: `pkg-config --cflags --libs --static orvane-plugin-kit` alone links a plugin as
# orvane_static_executable does: the kit's archives and the static libraries of gRPC, protobuf,
# OpenSSL, RE2 and zlib in one group (so their order does not matter), libbacktrace (GCC's own,
# found by g++ itself), -static and the same link options.
set(pc_libs)
foreach(lib IN LISTS ORVANE_KIT_LIBRARIES)
  string(APPEND pc_libs " -l${lib}")
endforeach()
execute_process(COMMAND ${PKG_CONFIG_EXECUTABLE} --static --libs ${ORVANE_STATIC_PKG_MODULES}
                OUTPUT_VARIABLE pc_deps OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
string(JOIN " " pc_options ${ORVANE_STATIC_LINK_OPTIONS} ${ORVANE_EXECUTABLE_LINK_OPTIONS})
# The runtime library's wraps: the throw-site record, and the allocator when it samples.
get_target_property(runtime_options orvane_runtime INTERFACE_LINK_OPTIONS)
if(runtime_options)
  string(JOIN " " pc_options ${pc_options} ${runtime_options})
endif()
set(ORVANE_PC_LIBS "${pc_options} -Wl,--start-group${pc_libs} -lbacktrace ${pc_deps} -Wl,--end-group")
string(JOIN " " ORVANE_PC_REQUIRES ${ORVANE_STATIC_PKG_MODULES})
file(RELATIVE_PATH ORVANE_PC_PREFIX_REL /p/${CMAKE_INSTALL_LIBDIR}/pkgconfig /p)
configure_file(cmake/templates/orvane-plugin-kit.pc.in ${CMAKE_CURRENT_BINARY_DIR}/orvane-plugin-kit.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/orvane-plugin-kit.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
        COMPONENT kit)

# What `make install` builds: only what the kit component installs (no test, benchmark or fuzz
# target).
add_custom_target(orvane_kit)
add_dependencies(orvane_kit ${ORVANE_KIT_LIBRARIES} plugin-host frametool)

# The host-side tools come with the kit; the sample plugin is a package of its own.
install(TARGETS plugin-host frametool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT kit)
install(TARGETS quillet-datasource RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT plugin)

# make package: one .deb for plugin authors (the kit) and one of the sample plugin.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvane-plugin-kit)
set(CPACK_PACKAGE_VENDOR "orvane-plugin-kit")
set(CPACK_PACKAGE_CONTACT "orvane-plugin-kit developers <dev@orvane-plugin-kit.invalid>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "C++ kit for writing backend plugins of the Orvane monitoring server")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL kit plugin)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_KIT_PACKAGE_NAME orvane-plugin-kit-dev)
set(CPACK_DEBIAN_KIT_PACKAGE_DEPENDS
    "libgrpc++-dev, libprotobuf-dev, libboost-dev, protobuf-compiler-grpc, libssl-dev, libre2-dev, libc-ares-dev, zlib1g-dev, pkg-config, cmake, g++-12")
set(CPACK_DEBIAN_KIT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_PLUGIN_PACKAGE_NAME orvane-quillet-datasource)
set(CPACK_DEBIAN_PLUGIN_PACKAGE_SECTION misc)
set(CPACK_COMPONENT_KIT_DESCRIPTION "orvane-plugin-kit: static libraries, headers, CMake and pkg-config files, plugin-host and frametool")
set(CPACK_COMPONENT_PLUGIN_DESCRIPTION "The quillet sample data source plugin (one static executable)")
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/packages)
include(CPack)
