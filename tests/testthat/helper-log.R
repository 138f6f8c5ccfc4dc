# The build_log_entry routine with build_log_entry()'s parameters and
# defaults but without its argument checks in R: what the call boundary
# itself does with each value. One closure around .Call, like
# build_log_entry(), so that the condition's call is taken from the same
# depth.
log_entry_routine <- function() {
  .Call(routine("build_log_entry"), step, n_cells, n_genes, params)
}
formals(log_entry_routine) <- formals(build_log_entry)
