# Regenerates inst/extdata/example.trees, the small genealogy used by the examples and tests:
# the tables are written byte by byte by the tests' store writer, then loaded, indexed and
# dumped by the package itself, so the shipped file is one the library wrote.
#
# Run from the package directory with the package installed:  Rscript data-raw/make-example.R
library(RcppRamix)
source(file.path("tests", "testthat", "helper-trees.R"))
out <- file.path("inst", "extdata", "example.trees")
example_file(path = out)
print(ts_load(out))
