# Child R processes for the tests of what several processes do at once:
# each gets its function and arguments in an RDS file, never on a command
# line.

# ---- Several processes ------------------------------------------------------
# Child processes run Rscript with the library where this process found
# Tolvane, so they need it installed: R CMD check installs it; under
# load_all() (test_local) these tests are skipped. The paths of the child's
# script and job file reach it through environment variables, and
# everything else inside the job file: no path is ever part of a command
# line. TOLVANE_STRESS=1 runs the long version (200 kills instead of 10):
# tools/stress.sh.

installed_library <- function() {
  pkg <- system.file(package = "Tolvane")
  if (!nzchar(pkg) || !file.exists(file.path(pkg, "Meta", "package.rds"))) {
    skip("child processes need Tolvane installed; here it is loaded from its sources")
  }
  skip_on_os("windows")
  dirname(pkg)
}

child_script <- c(
  "job <- readRDS(Sys.getenv('TOLVANE_CHILD_JOB'))",
  ".libPaths(c(job$lib, .libPaths()))",
  "suppressPackageStartupMessages(library(Tolvane))",
  "job$register_box()",
  "note <- function(text, file) {",
  "  writeLines(text, paste0(file, '.tmp'))",
  "  file.rename(paste0(file, '.tmp'), file)",
  "}",
  "note(as.character(Sys.getpid()), job$pid_file)",
  "res <- tryCatch({ job$fun(job$args); 'ok' },",
  "  error = function(e) paste0('error: <', paste(class(e), collapse = '/'), '> ',",
  "                             conditionMessage(e)))",
  "note(res, job$done_file)"
)

# Starts fun(args) in a new R process and returns where it reports its pid
# and its result. With file_limit (in KiB), the child runs under that limit
# of the size of the files it writes, and a write beyond it fails as it
# would on a full disk (the signal that the limit raises is ignored).
start_child <- function(fun, args, lib, file_limit = NULL) {
  dir <- tempfile("child")
  dir.create(dir)
  environment(fun) <- globalenv()
  box <- register_box
  environment(box) <- globalenv()
  job <- list(fun = fun, args = args, lib = lib, register_box = box,
              pid_file = file.path(dir, "pid"), done_file = file.path(dir, "done"))
  saveRDS(job, file.path(dir, "job.rds"))
  writeLines(child_script, file.path(dir, "child.R"))
  env <- c(TOLVANE_CHILD_JOB = file.path(dir, "job.rds"),
           TOLVANE_CHILD_SCRIPT = file.path(dir, "child.R"),
           TOLVANE_RSCRIPT = file.path(R.home("bin"), "Rscript"),
           TOLVANE_FILE_LIMIT = if (is.null(file_limit)) "unlimited" else format(file_limit))
  old <- Sys.getenv(names(env), unset = NA, names = TRUE)
  do.call(Sys.setenv, as.list(env))
  on.exit({
    Sys.unsetenv(names(old)[is.na(old)])
    if (any(!is.na(old))) do.call(Sys.setenv, as.list(old[!is.na(old)]))
  })
  command <- if (is.null(file_limit)) {
    c("-c", shQuote('exec "$TOLVANE_RSCRIPT" --vanilla "$TOLVANE_CHILD_SCRIPT"'))
  } else {
    c("-c", shQuote(paste('ulimit -f "$TOLVANE_FILE_LIMIT" && trap "" XFSZ &&',
                          'exec "$TOLVANE_RSCRIPT" --vanilla "$TOLVANE_CHILD_SCRIPT"')))
  }
  system2("bash", command, stdout = file.path(dir, "out"),
          stderr = file.path(dir, "err"), wait = FALSE)
  job[c("pid_file", "done_file")]
}

# Waits until every one of files exists; fails after timeout seconds.
wait_for <- function(files, timeout = 180) {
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

# Kills a child and waits until it is gone (or a zombie), so that nothing it
# does can follow the kill, however loaded the machine is.
kill_child <- function(pid, timeout = 60) {
  tools::pskill(pid, tools::SIGKILL)
  stat <- file.path("/proc", pid, "stat")
  deadline <- Sys.time() + timeout
  repeat {
    gone <- if (dir.exists("/proc/self")) {
      state <- tryCatch(readLines(stat, warn = FALSE), error = function(e) "")
      !length(state) || !nzchar(state[1]) || grepl("^[0-9]+ \\(.*\\) [ZX]", state[1])
    } else {
      !tools::pskill(pid, 0L)
    }
    if (gone) return(invisible(TRUE))
    if (Sys.time() > deadline) {
      fail(sprintf("process %d did not end after SIGKILL", pid))
      return(invisible(FALSE))
    }
    Sys.sleep(0.01)
  }
}
