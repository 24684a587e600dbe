library(testthat)
library(RcppRamix)

test_check("RcppRamix")
