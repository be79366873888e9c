# farvik's version: the one source of what -V prints, read by the project and
# by the fuzz build.
set(FARVIK_VERSION 1.0)
