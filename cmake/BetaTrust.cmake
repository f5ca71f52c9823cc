# beta_add_trust(<target> ROOT <file or ""> HOST <host[:port]> CA <file or "">)
# Adds a static library defining beta::trust's ROOT_BYTES, METADATA_URL,
# TARGET_URL and EXTRA_CA_PEM from those inputs. The options are recorded in a
# file that changes only when they do, and a change to either named file
# rebuilds the embedded bytes.
function(beta_add_trust target)
  cmake_parse_arguments(T "" "ROOT;HOST;CA" "" ${ARGN})
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target})
  set(out ${dir}/trust_generated.cpp)
  set(options_file ${dir}/trust_options.txt)
  file(CONFIGURE OUTPUT ${options_file} CONTENT "${T_ROOT}\n${T_HOST}\n${T_CA}\n")
  set(depends ${BETA_TRUST_EMBED_SCRIPT} ${options_file})
  foreach(v ROOT CA)
    set(abs_${v} "")
    if(T_${v})
      get_filename_component(abs_${v} "${T_${v}}" ABSOLUTE)
      list(APPEND depends ${abs_${v}})
    endif()
  endforeach()
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DROOT_FILE=${abs_ROOT} -DCA_FILE=${abs_CA} -DUPDATE_HOST=${T_HOST}
            -DOUT=${out} -P ${BETA_TRUST_EMBED_SCRIPT}
    DEPENDS ${depends}
    COMMENT "Embedding the trust root and update host for ${target}"
    VERBATIM)
  add_library(${target} STATIC ${out})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
endfunction()
set(BETA_TRUST_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_trust.cmake)
