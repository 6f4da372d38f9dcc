# The browser page is kept as sources by concern and joined at build time into
# the one self-contained document that the host serves, VELORIN_PAGE. The
# scripts run in this order, as one script.
set(VELORIN_PAGE_SCRIPTS texts state layout hmac signalling peer input keyboard toolbar start)
set(VELORIN_PAGE "${PROJECT_BINARY_DIR}/web/index.html")

function(velorin_join_page)
  set(dir "${PROJECT_SOURCE_DIR}/web")
  list(TRANSFORM VELORIN_PAGE_SCRIPTS PREPEND "${dir}/" OUTPUT_VARIABLE files)
  list(TRANSFORM files APPEND ".js")
  list(JOIN files "|" joined)
  add_custom_command(
    OUTPUT "${VELORIN_PAGE}"
    COMMAND ${CMAKE_COMMAND} "-DTEMPLATE=${dir}/page.html" "-DSTYLE=${dir}/style.css" "-DSCRIPTS=${joined}"
            "-DOUT=${VELORIN_PAGE}" -P "${PROJECT_SOURCE_DIR}/cmake/join_page.cmake"
    DEPENDS "${dir}/page.html" "${dir}/style.css" ${files} "${PROJECT_SOURCE_DIR}/cmake/join_page.cmake"
    COMMENT "Joining the browser page"
    VERBATIM)
endfunction()
