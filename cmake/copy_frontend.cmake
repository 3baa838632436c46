# Copies the built page (frontend/dist) beside the program, where the front-end locator looks
# first, so a build folder's programs start on their own. Run with -DSOURCE=<dist> -DDEST=<dir>.
# Without a built page there is nothing to copy and the program reports FrontendAssetsNotFound.
if(EXISTS "${SOURCE}/index.html")
  file(REMOVE_RECURSE "${DEST}")
  file(COPY "${SOURCE}/" DESTINATION "${DEST}")
endif()
