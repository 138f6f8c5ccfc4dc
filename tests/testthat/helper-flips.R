# The differential byte-flip table: every kind of file that the package
# reads, damaged in one to three random bytes, read in a child process
# (unserialize() can crash R on damaged bytes, and a crash must be counted,
# not end the tests). Each damage must give a Tolvane error, an index
# rebuilt with a message, or exactly the value read before the damage (a
# byte that no reader looks at, such as a gzip header's time stamp); never
# another value, never a crash.

# Runs in the child: damages `a$file` case by case, from case a$from on,
# reads it with a$read(a) and notes each outcome in a$out ("<case> start"
# before the read, so that the parent knows which case a crash ended).
flip_child <- function(a) {
  note <- function(i, what) cat(sprintf("%d %s\n", i, what), file = a$out, append = TRUE)
  original <- readBin(a$file, "raw", file.size(a$file))
  on.exit(writeBin(original, a$file))
  for (i in seq(a$from, length.out = max(0L, length(a$cases) - a$from + 1L))) {
    case <- a$cases[[i]]
    bytes <- original
    at <- case$at[case$at <= length(bytes)]
    bytes[at] <- xor(bytes[at], case$mask[seq_along(at)])
    writeBin(bytes, a$file)
    note(i, "start")
    rebuilt <- FALSE
    got <- tryCatch(
      withCallingHandlers(list(value = a$read(a)), message = function(m) {
        if (grepl("^Rebuilding the catalog's index", conditionMessage(m))) rebuilt <<- TRUE
        invokeRestart("muffleMessage")
      }),
      tolvane_error = function(e) "error",
      error = function(e) "unclassed")
    outcome <- if (is.character(got)) got else if (!identical(got$value, a$expected)) {
      "wrong"
    } else if (rebuilt) "rebuilt" else "same"
    note(i, outcome)
  }
}

# The damages of one kind: n cases of one to three bytes each, anywhere in
# a file of `size` bytes.
flip_cases <- function(n, size, seed) {
  old <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
  on.exit(if (!is.null(old)) assign(".Random.seed", old, globalenv()))
  set.seed(seed)
  lapply(seq_len(n), function(i) {
    k <- sample(3L, 1L)
    list(at = sort(sample(size, k)), mask = as.raw(sample(255L, k, replace = TRUE)))
  })
}

# Runs the cases of one kind in child processes, starting a new child after
# a crash, and returns the count of each outcome ("crash" among them).
run_flips <- function(args, lib, timeout = 600) {
  args$out <- tempfile("flips")
  file.create(args$out)
  args$from <- 1L
  deadline <- Sys.time() + timeout
  while (args$from <= length(args$cases)) {
    job <- start_child(flip_child, args, lib)
    if (wait_child(job, deadline)) break
    lines <- readLines(args$out)
    started <- as.integer(sub(" .*", "", lines[grepl(" start$", lines)]))
    last <- if (length(started)) max(started) else args$from
    cat(sprintf("%d crash\n", last), file = args$out, append = TRUE)
    args$from <- last + 1L
  }
  lines <- readLines(args$out)
  lines <- lines[!grepl(" start$", lines)]
  table(factor(sub("^[0-9]+ ", "", lines),
               levels = c("error", "rebuilt", "same", "wrong", "unclassed", "crash")))
}

# TRUE when the child finished, FALSE when it died before.
wait_child <- function(job, deadline) {
  repeat {
    if (file.exists(job$done_file)) return(TRUE)
    if (file.exists(job$pid_file)) {
      pid <- as.integer(readLines(job$pid_file, warn = FALSE))
      state <- tryCatch(readLines(file.path("/proc", pid, "stat"), warn = FALSE),
                        error = function(e) "", warning = function(w) "")
      gone <- !length(state) || !nzchar(state[1]) ||
        grepl("^[0-9]+ \\(.*\\) [ZX]", state[1])
      if (gone && !file.exists(job$done_file)) return(FALSE)
    }
    if (Sys.time() > deadline) stop("the byte-flip children did not finish in time")
    Sys.sleep(0.05)
  }
}

# A project with a dataset of each data format and a sidecar of version 2,
# all older than the index's settling time, and its index built: the files
# that the table damages, each with its reader and what it reads undamaged.
flip_fixtures <- function() {
  dir <- new_project()
  dir.create(file.path(dir, ".tolvane"))
  set.seed(5)
  values <- runif(3000)
  save <- function(name, ...) {
    x <- box(build_folvex(sub("\\.", "_", name), species = "mouse"), values)
    save_dataset(x, file.path(dir, name), ...)
  }
  save("gz.rds")
  save("plain.rds", compress = FALSE)
  if (requireNamespace("qs2", quietly = TRUE)) save("fast.qs2")
  save("old.rds")
  side <- readRDS(file.path(dir, "old.folvex.rds"))
  side$version <- 2L
  saveRDS(side[1:10], file.path(dir, "old.folvex.rds"))
  project_id(dir)
  Sys.setFileTime(list.files(dir, full.names = TRUE), Sys.time() - 3600)
  folvex_catalog(dir)
  read_sidecar_of <- function(a) Tolvane:::read_saved(a$file)
  read_data <- function(a) read_dataset(a$file)
  kinds <- list(
    sidecar_v3 = list(file = file.path(dir, "gz.folvex.rds"), read = read_sidecar_of),
    sidecar_v2 = list(file = file.path(dir, "old.folvex.rds"), read = read_sidecar_of),
    index = list(file = file.path(dir, ".tolvane", "index.rds"), dir = dir,
                 read = function(a) as.data.frame(folvex_catalog(a$dir))),
    project_id = list(file = file.path(dir, ".tolvane", "project-id"), dir = dir,
                      read = function(a) project_id(a$dir, create = FALSE)),
    data_rds_gzip = list(file = file.path(dir, "gz.rds"), read = read_data),
    data_rds_plain = list(file = file.path(dir, "plain.rds"), read = read_data),
    data_qs2 = list(file = file.path(dir, "fast.qs2"), read = read_data)
  )
  kinds <- kinds[file.exists(vapply(kinds, `[[`, "", "file"))]
  for (k in names(kinds)) {
    kinds[[k]]$expected <- suppressMessages(kinds[[k]]$read(kinds[[k]]))
  }
  kinds
}
