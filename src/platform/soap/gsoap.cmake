# The gSOAP build rule. soapcpp2 runs at build time on a service header kept in the repository and
# writes the message serialisers into the build tree. Several generated sets live in one program (the
# web service, the remote-signing client), so each gets a C++ namespace of its own and leaves the
# SOAP-ENV parts (header, fault) to the one shared environment in rq_platform_soap.
#
#   rq_soap_library(<target> HEADER <file> NAMESPACE <name> SERVER|CLIENT [TYPED] [SOURCES <files>] [IMPORT <dirs>])
#
# makes the static library <target> of the generated code and the given sources (a server's
# operations go into the same library as the dispatcher that calls them); its users include
# "<name>H.h" and call <name>::soap_serve (SERVER) or the <name>::soap_call_... functions (CLIENT).
# TYPED messages carry the xsi:type of every element (SOAP encoding's peers expect them). Strings are UTF-8: the
# contexts come from rq_platform_soap with SOAP_C_UTFSTRING set.
find_program(RQ_SOAPCPP2 soapcpp2 REQUIRED)

function(rq_soap_library target)
  cmake_parse_arguments(S "SERVER;CLIENT;TYPED" "HEADER;NAMESPACE" "IMPORT;SOURCES" ${ARGN})
  if(NOT S_HEADER OR NOT S_NAMESPACE OR (S_SERVER STREQUAL S_CLIENT))
    message(FATAL_ERROR "rq_soap_library(${target}): HEADER, NAMESPACE and one of SERVER or CLIENT are needed")
  endif()
  get_filename_component(header ${S_HEADER} ABSOLUTE)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target}_gen)
  set(ns ${S_NAMESPACE})
  if(S_SERVER)
    set(side -S)
    set(stubs ${dir}/${ns}Server.cpp)
  else()
    set(side -C)
    set(stubs ${dir}/${ns}Client.cpp)
  endif()
  set(typed)
  if(S_TYPED)
    set(typed -t)
  endif()
  set(imports /usr/share/gsoap/import ${S_IMPORT})
  list(JOIN imports ":" importPath)
  add_custom_command(
    OUTPUT ${dir}/${ns}C.cpp ${stubs} ${dir}/${ns}H.h ${dir}/${ns}Stub.h
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    # -q: own C++ namespace; -L: no ready-made client/server library files; -x: no sample messages;
    # -w: no WSDL (the shipped description is kept by hand where there is one).
    COMMAND ${RQ_SOAPCPP2} -q${ns} -p${ns} ${side} ${typed} -L -x -w -I${importPath} -d${dir} ${header}
    DEPENDS ${header}
    COMMENT "soapcpp2 ${S_HEADER} (namespace ${ns})"
    VERBATIM)
  add_library(${target} STATIC ${dir}/${ns}C.cpp ${stubs} ${S_SOURCES})
  # The shared environment defines the SOAP-ENV serialisers once; generated code is not ours to warn about.
  set_source_files_properties(${dir}/${ns}C.cpp ${stubs} PROPERTIES COMPILE_OPTIONS "-w")
  target_compile_definitions(${target} PUBLIC WITH_NOGLOBAL)
  target_include_directories(${target} PUBLIC ${dir})
  target_link_libraries(${target} PUBLIC rq_platform_soap)
endfunction()
