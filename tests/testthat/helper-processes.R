# Child R processes for the tests of what several processes do at once:
# each gets its function and arguments in an RDS file, never on a command
# line.

# ---- Several processes ------------------------------------------------------
# Child processes run Rscript with the library where this process found
# Tolvane, so they need it installed: R CMD check installs it; under
# load_all() (test_local) these tests are skipped. Paths reach the children
# inside an RDS file, never through a command line. TOLVANE_STRESS=1 runs
# the long version (200 kills instead of 10): tools/stress.sh.

installed_library <- function() {
  pkg <- system.file(package = "Tolvane")
  if (!nzchar(pkg) || !file.exists(file.path(pkg, "Meta", "package.rds"))) {
    skip("child processes need Tolvane installed; here it is loaded from its sources")
  }
  skip_on_os("windows")
  dirname(pkg)
}

child_script <- c(
  "job <- readRDS(commandArgs(TRUE)[[1]])",
  ".libPaths(c(job$lib, .libPaths()))",
  "suppressPackageStartupMessages(library(Tolvane))",
  "job$register_box()",
  "note <- function(text, file) {",
  "  writeLines(text, paste0(file, '.tmp'))",
  "  file.rename(paste0(file, '.tmp'), file)",
  "}",
  "note(as.character(Sys.getpid()), job$pid_file)",
  "res <- tryCatch({ job$fun(job$args); 'ok' },",
  "  error = function(e) paste('error:', conditionMessage(e)))",
  "note(res, job$done_file)"
)

# Starts fun(args) in a new R process and returns where it reports its pid
# and its result.
start_child <- function(fun, args, lib) {
  dir <- tempfile("child")
  dir.create(dir)
  environment(fun) <- globalenv()
  box <- register_box
  environment(box) <- globalenv()
  job <- list(fun = fun, args = args, lib = lib, register_box = box,
              pid_file = file.path(dir, "pid"), done_file = file.path(dir, "done"))
  saveRDS(job, file.path(dir, "job.rds"))
  writeLines(child_script, file.path(dir, "child.R"))
  system2(file.path(R.home("bin"), "Rscript"),
          c("--vanilla", shQuote(file.path(dir, "child.R")),
            shQuote(file.path(dir, "job.rds"))),
          stdout = file.path(dir, "out"), stderr = file.path(dir, "err"),
          wait = FALSE)
  job[c("pid_file", "done_file")]
}

# Waits until every one of files exists; fails after timeout seconds.
wait_for <- function(files, timeout = 120) {
  deadline <- Sys.time() + timeout
  while (!all(file.exists(files))) {
    if (Sys.time() > deadline) {
      errs <- file.path(dirname(files[!file.exists(files)]), "err")
      fail(paste(c("child processes did not finish:",
                   unlist(lapply(errs[file.exists(errs)], readLines))), collapse = "\n"))
      return(FALSE)
    }
    Sys.sleep(0.02)
  }
  TRUE
}

child_results <- function(jobs) {
  vapply(jobs, function(j) readLines(j$done_file)[[1]], "")
}

