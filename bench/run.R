# Benchmarks of the Tolvane routines against their floors and against the
# pure-R code a user would write without the package.
#
#   Rscript bench/run.R            (from the repository root)
#
# Writes bench/results/results.md and bench/results/scaling.png.
suppressPackageStartupMessages({
  library(Tolvane)
  library(bench)
})

args <- commandArgs(TRUE)
out_dir <- if (length(args)) args[[1]] else file.path("bench", "results")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)

# The floor routine, compiled here so that it stays out of the package.
build_dir <- tempfile("tolvane-bench-")
dir.create(build_dir)
invisible(file.copy(file.path("bench", "floor.cpp"), build_dir))
old <- setwd(build_dir)
Sys.setenv(PKG_CPPFLAGS = paste0("-I", system.file("include", package = "Rcpp")))
stopifnot(system2(file.path(R.home("bin"), "R"),
                  c("CMD", "SHLIB", "-o", "floor.so", "floor.cpp"),
                  stdout = FALSE) == 0)
setwd(old)
floor_dll <- dyn.load(file.path(build_dir, "floor.so"))
floor_sym <- getNativeSymbolInfo("tolvane_bench_floor", floor_dll)
floor19_sym <- getNativeSymbolInfo("tolvane_bench_floor19", floor_dll)

floor_call <- function() .Call(floor_sym)
floor_time_call <- function() {
  as.character(Sys.time())
  .Call(floor_sym)
}

# What a user would write in R.
folvex_names <- c(
  "object_id", "rds_self", "created", "animal_id", "species", "sex", "age",
  "condition", "tissue", "project", "researcher", "date", "notes",
  "parent_id", "rds_parent", "lineage", "children", "rds_children"
)
# the same parameters and defaults as build_folvex()
build_folvex_r <- function() {
  rec <- list(object_id = object_id, rds_self = rds_self,
              created = as.character(Sys.time()), animal_id = animal_id,
              species = species, sex = sex, age = age, condition = condition,
              tissue = tissue, project = project, researcher = researcher,
              date = date, notes = notes, parent_id = parent_id,
              rds_parent = rds_parent, lineage = lineage, children = children,
              rds_children = rds_children)
  for (i in seq_along(extra_keys)) {
    key <- extra_keys[[i]]
    value <- extra_values[[i]]
    if (is.na(key)) key <- "NA"
    if (is.na(value)) value <- "NA"
    if (nzchar(key) && nzchar(value)) rec[[key]] <- value
  }
  rec
}
formals(build_folvex_r) <- formals(build_folvex)
validate_folvex_r <- function(record) {
  length(record) > 0 && !is.null(names(record)) &&
    all(folvex_names %in% names(record))
}
build_log_entry_r <- function(step, n_cells, n_genes, params = list()) {
  list(step = step, time = as.character(Sys.time()),
       n_cells = as.integer(n_cells), n_genes = as.integer(n_genes),
       params = params)
}
append_log_entry_r <- function(log, entry) c(unname(log), list(entry))

record <- build_folvex("a", "a.rds", "M1", "mouse", lineage = c("raw", "qc"))
entry <- build_log_entry("normalize", 500, 1500, list(method = "log1p"))
params <- list(method = "log1p")
log10 <- rep(list(entry), 10)

measure <- function(...) {
  res <- bench::mark(..., check = FALSE, min_iterations = 50,
                     min_time = 0.5, filter_gc = TRUE)
  data.frame(expression = names(list(...)),
             median_ns = as.numeric(res$median) * 1e9,
             mem_bytes = as.numeric(res$mem_alloc))
}
# The machine's noise moves every figure: several rounds of the expressions
# side by side, and the median of each over the rounds, keep the ratios
# steady.
measure_rounds <- function(exprs, rounds = 5) {
  per_round <- lapply(seq_len(rounds), function(i) do.call(measure, exprs))
  out <- per_round[[1]]
  out$median_ns <- apply(sapply(per_round, `[[`, "median_ns"), 1, median)
  out
}

# The routines as .Call reaches them, with every argument ready: these are
# the figures set against the floors.
na <- NA_character_
none <- character()
lineage <- c("raw", "qc")
folvex_routine <- Tolvane:::`_Tolvane_build_folvex`
validate_routine <- Tolvane:::`_Tolvane_validate_folvex`
entry_routine <- Tolvane:::`_Tolvane_build_log_entry`
append_routine <- Tolvane:::`_Tolvane_append_log_entry`
per_call_exprs <- alist(
  "floor: .Call with RNG scope" = floor_call(),
  "floor + as.character(Sys.time())" = floor_time_call(),
  "floor + time, with 19 arguments" = {
    as.character(Sys.time())
    .Call(floor19_sym, "a", "a.rds", "M1", "mouse", na, na, na, na, na, na,
          na, na, na, na, lineage, none, none, none, none)
  },
  "build_folvex routine" = .Call(folvex_routine, "a", "a.rds", "M1", "mouse",
                                 na, na, na, na, na, na, na, na, na, na,
                                 lineage, none, none, none, none),
  "build_folvex()" = build_folvex("a", "a.rds", "M1", "mouse",
                                  lineage = lineage),
  "build_folvex pure R" = build_folvex_r("a", "a.rds", "M1", "mouse",
                                         lineage = lineage),
  "build_log_entry routine" = .Call(entry_routine, "normalize", 500L, 1500L,
                                    params),
  "build_log_entry()" = build_log_entry("normalize", 500L, 1500L, params),
  "build_log_entry pure R" = build_log_entry_r("normalize", 500L, 1500L, params),
  "validate_folvex routine" = .Call(validate_routine, record),
  "validate_folvex()" = validate_folvex(record),
  "validate_folvex pure R" = validate_folvex_r(record),
  "append_log_entry routine (10 entries)" = .Call(append_routine, log10, entry),
  "append_log_entry() (10 entries)" = append_log_entry(log10, entry),
  "append_log_entry pure R (10 entries)" = append_log_entry_r(log10, entry)
)
# Paired timing for the per-call figures: batches of calls of an expression
# and of its reference alternate, so that drifts of the machine's speed hit
# both alike; the ratio is the median of the per-batch ratios.
batch_loop <- function(expr, n) {
  compiler::cmpfun(eval(bquote(function() for (i in seq_len(.(n))) .(expr))))
}
paired <- function(expr, reference, batches = 300, per_batch = 40) {
  run <- batch_loop(expr, per_batch)
  ref <- batch_loop(reference, per_batch)
  run(); ref()
  t_run <- t_ref <- numeric(batches)
  for (b in seq_len(batches)) {
    t0 <- bench::hires_time(); ref()
    t1 <- bench::hires_time(); run()
    t2 <- bench::hires_time()
    t_ref[b] <- t1 - t0
    t_run[b] <- t2 - t1
  }
  c(median_ns = median(t_run) / per_batch * 1e9, ratio = median(t_run / t_ref))
}
reference_of <- function(name) {
  if (grepl("^(floor|build_)", name)) {
    per_call_exprs[["floor + as.character(Sys.time())"]]
  } else {
    per_call_exprs[["floor: .Call with RNG scope"]]
  }
}
per_call <- do.call(rbind, lapply(names(per_call_exprs), function(name) {
  p <- paired(per_call_exprs[[name]], reference_of(name))
  data.frame(expression = name, median_ns = p[["median_ns"]],
             vs_floor = p[["ratio"]])
}))
per_call$vs_floor[1] <- 1
per_call$mem_bytes <- measure_rounds(per_call_exprs, rounds = 1)$mem_bytes
floor_ns <- per_call$median_ns[1]
floor_time_ns <- per_call$median_ns[2]

# Scaling.
keys_for <- function(n) paste0("key", seq_len(n))
scaling <- list()
for (n in c(0, 10, 100, 1000)) {
  keys <- keys_for(n)
  values <- paste0("v", seq_len(n))
  m <- measure_rounds(alist(
    package = build_folvex("a", extra_keys = keys, extra_values = values),
    "pure R" = build_folvex_r("a", extra_keys = keys, extra_values = values)),
    rounds = 3)
  scaling[[length(scaling) + 1]] <- cbind(case = "build_folvex extra keys", n = n, m)
}
for (n in c(10, 1000, 100000)) {
  log <- rep(list(entry), n)
  m <- measure_rounds(alist(package = append_log_entry(log, entry),
                           "c(log, list(entry))" = c(log, list(entry))),
                      rounds = 3)
  scaling[[length(scaling) + 1]] <- cbind(case = "append_log_entry log length", n = n, m)
}
for (n in c(18, 100, 1000, 10000)) {
  big <- c(record, setNames(as.list(seq_len(n - 18)), sprintf("x%d", seq_len(n - 18))))
  big <- big[c(seq(19, length.out = n - 18), 1:18)]  # required names last
  m <- measure_rounds(alist(package = validate_folvex(big),
                           "pure R" = validate_folvex_r(big)), rounds = 3)
  scaling[[length(scaling) + 1]] <- cbind(case = "validate_folvex list length", n = n, m)
}
scaling <- do.call(rbind, scaling)

# What one append of a 100,000-entry log allocates.
log <- rep(list(entry), 100000)
append_log_entry(log, entry)
allocations <- bench::mark(append_log_entry(log, entry), iterations = 1)$memory[[1]]
append_allocs <- paste(sprintf("%s of %s bytes", allocations$what,
                               format(allocations$bytes, big.mark = ",")),
                       collapse = ", ")

vs <- function(name) per_call$vs_floor[per_call$expression == name]
sc <- function(case, n, expression = "package") {
  scaling$median_ns[scaling$case == case & scaling$n == n &
                      scaling$expression == expression]
}
targets <- data.frame(
  target = c("build_folvex routine / floor with time",
             "build_folvex routine / floor with time and 19 arguments",
             "build_log_entry routine / floor with time",
             "validate_folvex routine / floor",
             "100 extra keys / pure-R loop",
             "1,000 extra keys / 100 extra keys",
             "append on 100,000 entries / c()"),
  value = c(vs("build_folvex routine"),
            vs("build_folvex routine") / vs("floor + time, with 19 arguments"),
            vs("build_log_entry routine"),
            vs("validate_folvex routine"),
            sc("build_folvex extra keys", 100) /
              sc("build_folvex extra keys", 100, "pure R"),
            sc("build_folvex extra keys", 1000) / sc("build_folvex extra keys", 100),
            sc("append_log_entry log length", 1e5) /
              sc("append_log_entry log length", 1e5, "c(log, list(entry))")),
  limit = c(1.10, 1.10, 1.05, 1.3, 0.5, 8, 1)
)
targets$met <- ifelse(targets$value <= targets$limit, "yes", "**no**")
targets$value <- sprintf("%.3f", targets$value)

# The report.
fmt_ns <- function(x) ifelse(x >= 1e6, sprintf("%.2f ms", x / 1e6),
                      ifelse(x >= 1e3, sprintf("%.2f µs", x / 1e3),
                             sprintf("%.0f ns", x)))
table_md <- function(df, cols, header) {
  c(paste("|", paste(header, collapse = " | "), "|"),
    paste("|", paste(rep("---", length(header)), collapse = " | "), "|"),
    apply(df[cols], 1, function(r) paste("|", paste(r, collapse = " | "), "|")))
}
per_call_out <- data.frame(
  expression = per_call$expression,
  median = fmt_ns(per_call$median_ns),
  vs_floor = sprintf("%.3f", per_call$vs_floor),
  mem = per_call$mem_bytes
)
per_call_out$vs_floor[1] <- "1"
scaling$ratio_to_r <- NA_real_
for (case in unique(scaling$case)) for (n in unique(scaling$n[scaling$case == case])) {
  rows <- which(scaling$case == case & scaling$n == n)
  scaling$ratio_to_r[rows] <- scaling$median_ns[rows] / scaling$median_ns[rows[2]]
}
scaling_out <- data.frame(
  case = scaling$case, n = format(scaling$n, big.mark = ",", scientific = FALSE,
                                  trim = TRUE),
  expression = scaling$expression, median = fmt_ns(scaling$median_ns),
  ratio = sprintf("%.3f", scaling$ratio_to_r), mem = scaling$mem_bytes
)
pkg <- scaling[scaling$expression == "package", ]
ratio_of <- function(case, n1, n2) {
  pkg$median_ns[pkg$case == case & pkg$n == n2] /
    pkg$median_ns[pkg$case == case & pkg$n == n1]
}
lines <- c(
  "# Benchmark results", "",
  sprintf("R %s, Rcpp %s, %s, %s.", getRversion(), packageVersion("Rcpp"),
          R.version$platform, format(Sys.time(), "%Y-%m-%d")),
  "Per call: medians of batches of 40 calls, each batch run right after a",
  "batch of the floor (the builders' floor adds one as.character(Sys.time()));",
  "`vs floor` is the median of the per-batch ratios. Scaling: medians of",
  "bench::mark over three rounds; `ratio` is the package's median over the",
  "plain-R version's. Bytes are what R allocates in one call after a warm-up,",
  "as bench reports them.", "",
  "## Per call", "",
  table_md(per_call_out, names(per_call_out),
           c("expression", "median", "vs floor", "bytes")),
  "", "## Targets", "",
  table_md(targets, names(targets), c("target", "value", "limit", "met")),
  "", paste0("One append to a log of 100,000 entries allocates: ",
             append_allocs, "."),
  "", "## Scaling", "",
  table_md(scaling_out, names(scaling_out),
           c("case", "n", "expression", "median", "ratio", "bytes")),
  "",
  sprintf("1,000 extra keys cost %.2f times 100.",
          ratio_of("build_folvex extra keys", 100, 1000)),
  sprintf("validate_folvex on 10,000 elements costs %.2f times 1,000.",
          ratio_of("validate_folvex list length", 1000, 10000))
)
writeLines(lines, file.path(out_dir, "results.md"))

png(file.path(out_dir, "scaling.png"), width = 1500, height = 500, res = 110)
par(mfrow = c(1, 3))
for (case in unique(scaling$case)) {
  d <- scaling[scaling$case == case, ]
  exprs <- unique(d$expression)
  plot(range(pmax(d$n, 1)), range(d$median_ns / 1e3), log = "xy", type = "n",
       xlab = paste(sub("^[a-z_]+ ", "", case),
                    if (any(d$n == 0)) "(none drawn at 1)" else ""),
       ylab = "median (µs)",
       main = sub(" .*", "", case))
  for (i in seq_along(exprs)) {
    e <- d[d$expression == exprs[i], ]
    lines(pmax(e$n, 1), e$median_ns / 1e3, type = "b", col = i, pch = i)
  }
  legend("topleft", legend = exprs, col = seq_along(exprs),
         pch = seq_along(exprs), bty = "n")
}
invisible(dev.off())
cat(lines, sep = "\n")
