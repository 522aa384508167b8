set(TC_OPENAPI_GEN_DIR ${CMAKE_CURRENT_LIST_DIR} CACHE INTERNAL "")

# Generated sources repeat the same headers file after file, so each library compiles them a
# few to a translation unit; a batch small enough keeps the libraries building in parallel.
macro(_tc_openapi_unity target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 6)
endmacro()

# In the calling function: the target (name), package path (pkg), output folder (out), API
# folder (api) and the generator's own sources (gen_sources) of A_API.
macro(_tc_openapi_paths)
  tc_target_name(name ${CMAKE_CURRENT_SOURCE_DIR})
  file(RELATIVE_PATH pkg ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set(out ${CMAKE_BINARY_DIR}/gen/${pkg})
  # An API name under apis/, or the folder of a description elsewhere (the generator's tests).
  if(A_API MATCHES "/")
    set(api ${A_API})
  else()
    set(api ${CMAKE_SOURCE_DIR}/apis/${A_API})
  endif()
  file(GLOB gen_sources ${TC_OPENAPI_GEN_DIR}/openapi_gen.py ${TC_OPENAPI_GEN_DIR}/openapigen/*.py)
endmacro()

# tc_openapi_models(API name [DEPS ...]): the records of apis/<name>/swagger.json as the
# library of the calling directory (its path gives the target, the namespace and the include
# path "<dir>/models.h"). The sources are written into the build tree at build time.
function(tc_openapi_models)
  cmake_parse_arguments(A "" "API" "DEPS" ${ARGN})
  _tc_openapi_paths()
  # The JSON part is spread over models.jsonParts files (gen.json) that compile in parallel.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${api}/gen.json)
  file(READ ${api}/gen.json gen_json)
  string(JSON parts ERROR_VARIABLE no_parts GET "${gen_json}" models jsonParts)
  if(no_parts)
    set(parts 1)
  endif()
  set(outputs ${out}/models.h ${out}/models.cpp)
  math(EXPR last "${parts} - 1")
  foreach(i RANGE ${last})
    list(APPEND outputs ${out}/models_json_${i}.cpp)
  endforeach()
  add_custom_command(OUTPUT ${outputs}
    COMMAND python3 ${TC_OPENAPI_GEN_DIR}/openapi_gen.py models --spec ${api}/swagger.json
            --config ${api}/gen.json --package ${pkg} --out ${out}
    DEPENDS ${api}/swagger.json ${api}/gen.json ${gen_sources}
    COMMENT "generating ${pkg} from ${A_API}")
  add_library(${name} STATIC ${outputs})
  _tc_openapi_unity(${name})
  tc_apply_common(${name})
  target_link_libraries(${name} PUBLIC platform_openapi platform_json ${A_DEPS})
  set(TC_LAST_LIBRARY ${name} PARENT_SCOPE)
endfunction()

# tc_openapi_server(API name MODELS dir NAME ApiType [DEPS ...]): the operations of
# apis/<name>/swagger.json as the library of the calling directory ("<dir>/operations.h"):
# parameter records and binders, handler interfaces, responders, operation objects and the
# API object. MODELS is the package directory of the API's records (a tc_openapi_models one).
function(tc_openapi_server)
  cmake_parse_arguments(A "" "API;MODELS;NAME" "DEPS" ${ARGN})
  _tc_openapi_paths()
  tc_target_name(models ${CMAKE_SOURCE_DIR}/${A_MODELS})
  # One source per operation group: the file list comes from the description, so a new
  # group re-runs the configuration.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${api}/swagger.json ${api}/gen.json ${gen_sources})
  execute_process(COMMAND python3 ${TC_OPENAPI_GEN_DIR}/openapi_gen.py server-sources --spec ${api}/swagger.json
                          --config ${api}/gen.json
                  OUTPUT_VARIABLE files RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "the generator cannot read ${api}")
  endif()
  string(STRIP "${files}" files)
  string(REPLACE "\n" ";" files "${files}")
  list(TRANSFORM files PREPEND ${out}/)
  add_custom_command(OUTPUT ${files}
    COMMAND python3 ${TC_OPENAPI_GEN_DIR}/openapi_gen.py server --spec ${api}/swagger.json
            --config ${api}/gen.json --package ${pkg} --models ${A_MODELS} --api ${A_NAME} --out ${out}
    DEPENDS ${api}/swagger.json ${api}/gen.json ${gen_sources}
    COMMENT "generating ${pkg} from ${A_API}")
  add_library(${name} STATIC ${files})
  _tc_openapi_unity(${name})
  tc_apply_common(${name})
  target_link_libraries(${name} PUBLIC ${models} platform_openapi platform_json ${A_DEPS})
  set(TC_LAST_LIBRARY ${name} PARENT_SCOPE)
endfunction()

# tc_openapi_client(API name MODELS dir [DEPS ...]): typed clients of apis/<name>/swagger.json
# as the library of the calling directory ("<dir>/client.h").
function(tc_openapi_client)
  cmake_parse_arguments(A "" "API;MODELS" "DEPS" ${ARGN})
  _tc_openapi_paths()
  tc_target_name(models ${CMAKE_SOURCE_DIR}/${A_MODELS})
  # One source per operation group, listed by the generator as for servers.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${api}/swagger.json ${api}/gen.json ${gen_sources})
  execute_process(COMMAND python3 ${TC_OPENAPI_GEN_DIR}/openapi_gen.py client-sources --spec ${api}/swagger.json
                          --config ${api}/gen.json
                  OUTPUT_VARIABLE files RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "the generator cannot read ${api}")
  endif()
  string(STRIP "${files}" files)
  string(REPLACE "\n" ";" files "${files}")
  list(TRANSFORM files PREPEND ${out}/)
  add_custom_command(OUTPUT ${files}
    COMMAND python3 ${TC_OPENAPI_GEN_DIR}/openapi_gen.py client --spec ${api}/swagger.json
            --config ${api}/gen.json --package ${pkg} --models ${A_MODELS} --out ${out}
    DEPENDS ${api}/swagger.json ${api}/gen.json ${gen_sources}
    COMMENT "generating ${pkg} from ${A_API}")
  add_library(${name} STATIC ${files})
  _tc_openapi_unity(${name})
  tc_apply_common(${name})
  target_link_libraries(${name} PUBLIC ${models} platform_openapi platform_json ${A_DEPS})
  set(TC_LAST_LIBRARY ${name} PARENT_SCOPE)
endfunction()
