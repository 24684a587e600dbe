#' Versions of the bundled libraries
#'
#' `ramix_version()` is the version of the genealogy library compiled into the
#' package, `colvault_version()` that of its file store.
#'
#' @return An integer vector named `major`, `minor`, `patch`.
#' @examples
#' ramix_version()
#' colvault_version()
#' @export
ramix_version <- function() .Call(`_RcppRamix_ramix_version`)

#' @rdname ramix_version
#' @export
colvault_version <- function() .Call(`_RcppRamix_colvault_version`)
