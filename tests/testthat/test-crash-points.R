# A save killed at each point where it changes a file: a child process
# runs one save with base's file.rename() and unlink() traced and kills
# itself (SIGKILL) just before the k-th of those calls, for every k (and
# once not at all); the next command (a catalog, a read or another save in
# the project) then has to leave a consistent project. TOLVANE_STRESS=1
# runs the long version: random kill points and random moments, many
# rounds (tools/stress.sh).

# Each scenario: `setup(dir)` saves what is there before, in this process;
# `act(a)` is the save the child makes (a$dir is the project). The
# datasets are boxes (helper-datasets.R) whose `generation` is also in
# their record's notes, so that data and sidecar are seen to be one save.
crash_box <- function(record, generation, n = 2000L) {
  record$notes <- paste("generation", generation)
  # the same size at every generation: a re-save of the same size is the
  # case that a data file's size cannot tell apart
  structure(list(values = rep(as.double(generation), n), generation = generation,
                 folvex = record, processing_log = list()),
            class = "tolvane_test_box")
}

crash_scenarios <- function() {
  project <- function(dir) dir.create(file.path(dir, ".tolvane"))
  parent <- function(dir, id = "p") {
    save_dataset(crash_box(build_folvex(id), 1L), file.path(dir, paste0(id, ".rds")))
  }
  child_of <- function(dir, file, ...) {
    p <- parent(dir)
    save_dataset(crash_box(derive_folvex(folvex(p), "c"), 1L), file.path(dir, file), ...)
  }
  acts <- list(
    first_save = function(a) {
      rec <- Tolvane::merge_folvex(list(Tolvane::read_folvex(file.path(a$dir, "p.rds")),
                                        Tolvane::read_folvex(file.path(a$dir, "q.rds"))), "c")
      Tolvane::save_dataset(a$box(rec, 2L), file.path(a$dir, "c.rds"))
    },
    resave = function(a) {
      rec <- Tolvane::read_folvex(file.path(a$dir, "c.rds"))
      Tolvane::save_dataset(a$box(rec, 2L), file.path(a$dir, "c.rds"), compress = FALSE)
    },
    move = function(a) {
      rec <- Tolvane::read_folvex(file.path(a$dir, "c.rds"))
      Tolvane::save_dataset(a$box(rec, 2L), file.path(a$dir, "moved.rds"), move = TRUE)
    },
    qs2_resave = function(a) {
      rec <- Tolvane::read_folvex(file.path(a$dir, "c.qs2"))
      Tolvane::save_dataset(a$box(rec, 2L), file.path(a$dir, "c.qs2"))
    }
  )
  acts <- lapply(acts, function(f) {
    environment(f) <- globalenv()
    f
  })
  scenarios <- list(
    list(name = "first save, two parents", act = acts$first_save, setup = function(dir) {
      project(dir)
      parent(dir, "p")
      parent(dir, "q")
    }),
    list(name = "re-save of the same size", act = acts$resave, setup = function(dir) {
      project(dir)
      child_of(dir, "c.rds", compress = FALSE)
    }),
    list(name = "re-save outside a project", act = acts$resave, setup = function(dir) {
      child_of(dir, "c.rds", compress = FALSE)
    }),
    list(name = "move", act = acts$move, setup = function(dir) {
      project(dir)
      child_of(dir, "c.rds")
    }),
    list(name = "qs2 re-save", act = acts$qs2_resave, setup = function(dir) {
      project(dir)
      child_of(dir, "c.qs2")
    })
  )
  if (!requireNamespace("qs2", quietly = TRUE)) scenarios <- scenarios[-5L]
  scenarios
}

# The child: traces the calls, kills itself at call `kill_at` (never when
# it is 0), and writes how many calls the save made.
crash_child <- function(a) {
  calls <- 0L
  tick <- function() {
    calls <<- calls + 1L
    if (calls == a$kill_at) tools::pskill(Sys.getpid(), tools::SIGKILL)
    if (identical(calls, a$pause_at)) {
      file.create(a$paused)
      Sys.sleep(a$pause)
    }
  }
  # the call holds the function itself: the traced function's frame
  # cannot see this one
  for (f in c("file.rename", "unlink")) {
    suppressMessages(trace(f, as.call(list(tick)), where = baseenv(), print = FALSE))
  }
  on.exit(suppressMessages(for (f in c("file.rename", "unlink")) untrace(f, where = baseenv())))
  a$act(a)
  writeLines(as.character(calls), a$count_file)
}

start_crash <- function(scenario, dir, kill_at, lib, ...) {
  box <- crash_box
  environment(box) <- globalenv()
  count_file <- file.path(dir, "..", paste0(basename(dir), "-calls"))
  job <- start_child(crash_child, list(dir = dir, act = scenario$act, box = box,
                                       kill_at = kill_at, count_file = count_file, ...),
                     lib)
  c(job, count_file = count_file)
}

# Waits until a child has finished or is gone: "done" or "killed".
wait_for_end <- function(job, timeout = 120) {
  wait_for(job$pid_file)
  pid <- as.integer(readLines(job$pid_file))
  stat <- file.path("/proc", pid, "stat")
  deadline <- Sys.time() + timeout
  repeat {
    if (file.exists(job$done_file)) return("done")
    state <- tryCatch(readLines(stat, warn = FALSE), error = function(e) "")
    if (!length(state) || !nzchar(state[1]) || grepl("^[0-9]+ \\(.*\\) [ZX]", state[1])) {
      # gone; a child that ended just now may still be writing its result
      Sys.sleep(0.05)
      return(if (file.exists(job$done_file)) "done" else "killed")
    }
    if (Sys.time() > deadline) {
      fail(sprintf("process %d did not end", pid))
      return("stuck")
    }
    Sys.sleep(0.02)
  }
}

# The command that follows a kill: each finishes what the save left.
next_command <- function(dir, k) {
  switch(k %% 3L + 1L,
         folvex_catalog(dir, index = FALSE),
         read_folvex(file.path(dir, "p.rds")),
         save_dataset(crash_box(build_folvex(paste0("other_", k)), 1L),
                      file.path(dir, paste0("other_", k, ".rds"))))
}

# What must hold after the next command: no journal left, no two datasets
# with one id, no problem in the lineage (an unregistered child, a parent
# naming a deleted file, a sidecar that is not sound), every dataset read
# whole with the data and record of one save. Gives the generations seen
# of the dataset "c" (none when it is not saved).
expect_consistent <- function(dir, label) {
  journals <- list.files(c(file.path(dir, ".tolvane", "journal"), file.path(dir, ".tolvane-journal")),
                         pattern = "\\.journal$")
  expect_identical(journals, character(), label = label)
  cat <- folvex_catalog(dir, index = FALSE)
  expect_false(anyDuplicated(cat$object_id) > 0L, label = label)
  problems <- check_lineage(cat)
  expect_identical(paste(problems$kind, problems$detail), character(), label = label)
  generations <- integer()
  for (k in seq_len(nrow(cat))) {
    x <- tryCatch(read_dataset(cat$data_file[[k]]), error = function(e) e)
    expect_false(inherits(x, "error"), label = paste(label, cat$data_file[[k]],
                                                      if (inherits(x, "error")) conditionMessage(x)))
    if (inherits(x, "error")) next
    data <- unclass(x)
    expect_identical(paste("generation", data$generation), folvex(x)$notes,
                     label = paste(label, cat$data_file[[k]]))
    if (identical(cat$object_id[[k]], "c")) generations <- c(generations, data$generation)
  }
  generations
}

run_crash <- function(scenario, kill_at, lib, next_k) {
  dir <- new_project("crash")
  scenario$setup(dir)
  job <- start_crash(scenario, dir, kill_at, lib)
  list(dir = dir, job = job, kill_at = kill_at, next_k = next_k)
}

check_crash <- function(run, scenario) {
  how <- wait_for_end(run$job)
  label <- sprintf("%s, killed at call %d", scenario$name, run$kill_at)
  if (how == "done") {
    expect_identical(readLines(run$job$done_file), "ok", label = label)
  }
  next_command(run$dir, run$next_k)
  gens <- expect_consistent(run$dir, label)
  state <- if (!length(gens)) "not saved" else if (identical(gens, 2L)) "new" else
    if (identical(gens, 1L)) "old" else paste(gens, collapse = "+")
  expect_true(state %in% c("not saved", "old", "new"), label = paste(label, state))
  if (scenario$name != "first save, two parents") {
    expect_false(state == "not saved", label = label)
  }
  c(how = how, state = state)
}

test_that("a save killed at any call of file.rename() or unlink() is finished or undone by the next command", {
  lib <- installed_library()
  register_box()
  stress <- nzchar(Sys.getenv("TOLVANE_STRESS"))
  set.seed(22)
  seen <- list()
  for (scenario in crash_scenarios()) {
    # a run without a kill counts the calls (and must end as a save does)
    dry <- run_crash(scenario, 0L, lib, 0L)
    expect_identical(check_crash(dry, scenario)[["state"]], "new", label = scenario$name)
    calls <- as.integer(readLines(dry$job$count_file))
    expect_gt(calls, 3L)
    points <- seq_len(calls)
    if (stress) points <- sample(points, as.integer(Sys.getenv("TOLVANE_CRASH_POINTS", "100")), TRUE)
    # a few children at a time: each works in a project of its own
    for (batch in split(seq_along(points), ceiling(seq_along(points) / 4L))) {
      runs <- lapply(batch, function(i) run_crash(scenario, points[[i]], lib, i))
      for (run in runs) {
        result <- check_crash(run, scenario)
        seen[[length(seen) + 1L]] <- c(scenario = scenario$name, result)
      }
    }
  }
  seen <- as.data.frame(do.call(rbind, seen))
  if (nzchar(Sys.getenv("TOLVANE_SHOW_STATES"))) {
    print(table(seen$scenario, paste(seen$how, seen$state)))
  }
  expect_true(all(seen$how == "killed"))
})

test_that("the journal of a save that is still running is left to it", {
  lib <- installed_library()
  register_box()
  # the move stops for a while just before its data file's rename, its
  # journal written; a catalog and a read meanwhile must not finish it
  scenario <- Filter(function(s) s$name == "move", crash_scenarios())[[1L]]
  dir <- new_project("running")
  scenario$setup(dir)
  paused <- file.path(dir, "..", paste0(basename(dir), "-paused"))
  job <- start_crash(scenario, dir, 0L, lib, pause_at = 3L, pause = 3, paused = paused)
  wait_for(paused)
  journal <- list.files(file.path(dir, ".tolvane", "journal"), "\\.journal$", full.names = TRUE)
  expect_length(journal, 1L)
  expect_identical(folvex_catalog(dir, index = FALSE)$object_id, c("c", "p"))
  # (c's own read would wait for the move's lock)
  expect_identical(read_folvex(file.path(dir, "p.rds"))$rds_children, "c.rds")
  expect_true(file.exists(journal))
  wait_for(job$done_file)
  expect_identical(child_results(list(job)), "ok")
  expect_identical(expect_consistent(dir, "after the move"), 2L)
  expect_false(file.exists(file.path(dir, "c.rds")))
})

test_that("saves killed at random moments leave consistent projects (long version)", {
  skip_if(!nzchar(Sys.getenv("TOLVANE_STRESS")), "the long version runs in tools/stress.sh")
  lib <- installed_library()
  register_box()
  rounds <- as.integer(Sys.getenv("TOLVANE_CRASH_ROUNDS", "400"))
  scenarios <- crash_scenarios()
  set.seed(2026)
  # how long each save takes once its child has started: the kills fall
  # in that time and a little after
  took <- vapply(scenarios, function(scenario) {
    run <- run_crash(scenario, 0L, lib, 0L)
    wait_for(run$job$pid_file)
    started <- Sys.time()
    wait_for(run$job$done_file)
    as.numeric(Sys.time() - started, units = "secs")
  }, 0)
  seen <- list()
  for (batch in split(seq_len(rounds), ceiling(seq_len(rounds) / 4L))) {
    picked <- sample(length(scenarios), length(batch), TRUE)
    runs <- Map(function(i, s) {
      run <- run_crash(scenarios[[s]], 0L, lib, i)
      run$scenario <- s
      run
    }, batch, picked)
    # each child is killed at a random moment once it has started
    for (run in runs) {
      wait_for(run$job$pid_file)
      Sys.sleep(runif(1, 0, 1.3 * took[[run$scenario]]))
      tools::pskill(as.integer(readLines(run$job$pid_file)), tools::SIGKILL)
    }
    for (run in runs) {
      result <- check_crash(run, scenarios[[run$scenario]])
      seen[[length(seen) + 1L]] <- c(scenario = scenarios[[run$scenario]]$name, result)
    }
  }
  seen <- as.data.frame(do.call(rbind, seen))
  cat("\nSaves killed at random moments (seconds each save takes: ",
      paste(sprintf("%.2f", took), collapse = ", "), ")\n", sep = "")
  print(table(seen$scenario, paste(seen$how, seen$state)))
})
