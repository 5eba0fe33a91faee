# The kit as an installed product: `cmake --install` (or `make install PREFIX=...`) and `make
# package` put the kit's static libraries, its public headers (under include/orvane-plugin-kit, a
# folder of its own), the generated protocol headers, the CMake package OrvanePluginKit with the
# one target orvane::plugin_kit, a pkg-config file and the host-side tools into a prefix. Nothing
# of the build machine's paths is written into the installed files: the package configuration
# finds its prefix from its own location, and dependencies are looked up again on the author's
# machine.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Libraries that belong to the sample, the tools or the tests, not to the kit.
set(ORVANE_NOT_KIT_REGEX "^orvane_(tools_|quillet|example)")

get_property(orvane_all_libs GLOBAL PROPERTY ORVANE_LIBRARIES)
set(ORVANE_KIT_LIBRARIES ${orvane_all_libs})
list(FILTER ORVANE_KIT_LIBRARIES EXCLUDE REGEX "${ORVANE_NOT_KIT_REGEX}")
list(APPEND ORVANE_KIT_LIBRARIES orvane_genproto orvane_genproto_reflection)

add_library(orvane_plugin_kit INTERFACE)
target_link_libraries(orvane_plugin_kit INTERFACE ${ORVANE_KIT_LIBRARIES})
set_target_properties(orvane_plugin_kit PROPERTIES EXPORT_NAME plugin_kit)
# In-tree users (examples/) name the kit exactly as an outside author does.
add_library(orvane::plugin_kit ALIAS orvane_plugin_kit)

# The pkg-config modules behind the kit's imported PkgConfig:: targets, as PREFIX=modules; the
# package configuration makes the same targets again on the author's machine.
set(ORVANE_PKG_TARGETS
  "ORVANE_GENPROTO_DEPS=grpc++ protobuf"
  "ORVANE_USERAGENT_RE2=re2"
  "ORVANE_GRPCPLUGIN_OPENSSL=openssl"
  "ORVANE_PROXY_RE2=re2"
  "ORVANE_RUNTIME_ABSL=absl_synchronization")
set(known_pkg_targets)
foreach(entry IN LISTS ORVANE_PKG_TARGETS)
  string(REGEX REPLACE "=.*" "" prefix "${entry}")
  list(APPEND known_pkg_targets "PkgConfig::${prefix}")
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

# Public headers of every kit folder; tests and test helpers stay behind.
foreach(dir base json metrics runtime data config experimental backend deltaprof)
  if(IS_DIRECTORY ${PROJECT_SOURCE_DIR}/${dir})
    install(DIRECTORY ${dir}/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/orvane-plugin-kit/${dir} COMPONENT kit
            FILES_MATCHING PATTERN "*.h" PATTERN "*_test*" EXCLUDE PATTERN "test_util.h" EXCLUDE
            PATTERN "testdata" EXCLUDE)
  endif()
endforeach()

string(JOIN ";" ORVANE_PKG_TARGETS_TEXT ${ORVANE_PKG_TARGETS})
configure_package_config_file(cmake/templates/OrvanePluginKitConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/OrvanePluginKitConfig.cmake INSTALL_DESTINATION ${ORVANE_INSTALL_CMAKEDIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/OrvanePluginKitConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/OrvanePluginKitConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/OrvanePluginKitConfigVersion.cmake
              cmake/OrvaneStaticExecutable.cmake
        DESTINATION ${ORVANE_INSTALL_CMAKEDIR} COMPONENT kit)

# pkg-config: the archives in one group, so their order does not matter.
set(pc_libs)
foreach(lib IN LISTS ORVANE_KIT_LIBRARIES)
  string(APPEND pc_libs " -l${lib}")
endforeach()
set(ORVANE_PC_LIBS "-Wl,--start-group${pc_libs} -Wl,--end-group")
set(ORVANE_PC_REQUIRES "grpc++ protobuf openssl re2 zlib")
file(RELATIVE_PATH ORVANE_PC_PREFIX_REL /p/${CMAKE_INSTALL_LIBDIR}/pkgconfig /p)
configure_file(cmake/templates/orvane-plugin-kit.pc.in ${CMAKE_CURRENT_BINARY_DIR}/orvane-plugin-kit.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/orvane-plugin-kit.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
        COMPONENT kit)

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
    "libgrpc++-dev, libprotobuf-dev, libboost-dev, protobuf-compiler-grpc, libssl-dev, libre2-dev, zlib1g-dev, pkg-config, cmake, g++-12")
set(CPACK_DEBIAN_KIT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_PLUGIN_PACKAGE_NAME orvane-quillet-datasource)
set(CPACK_DEBIAN_PLUGIN_PACKAGE_SECTION misc)
set(CPACK_COMPONENT_KIT_DESCRIPTION "orvane-plugin-kit: static libraries, headers, CMake and pkg-config files, plugin-host and frametool")
set(CPACK_COMPONENT_PLUGIN_DESCRIPTION "The quillet sample data source plugin (one static executable)")
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/packages)
include(CPack)
