# Copies the built page (frontend/dist) beside the program, where the front-end locator looks
# first, so a build folder's programs start on their own. Run with -DSOURCE=<dist> -DDEST=<dir>.
if(NOT EXISTS "${SOURCE}/index.html")
  message(FATAL_ERROR "the page is not built (${SOURCE}/index.html is missing): run scripts/build_frontend")
endif()
file(REMOVE_RECURSE "${DEST}")
file(COPY "${SOURCE}/" DESTINATION "${DEST}")
