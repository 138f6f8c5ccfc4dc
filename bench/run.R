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
build_folvex_r <- function(object_id, rds_self = NA_character_,
                           animal_id = NA_character_, species = NA_character_,
                           sex = NA_character_, age = NA_character_,
                           condition = NA_character_, tissue = NA_character_,
                           project = NA_character_, researcher = NA_character_,
                           date = NA_character_, notes = NA_character_,
                           parent_id = NA_character_, rds_parent = NA_character_,
                           lineage = character(), children = character(),
                           rds_children = character(), extra_keys = character(),
                           extra_values = character()) {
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

measure <- function(...) {
  res <- bench::mark(..., check = FALSE, min_iterations = 2000,
                     min_time = 1, filter_gc = TRUE)
  data.frame(expression = names(list(...)),
             median_ns = as.numeric(res$median) * 1e9,
             mem_bytes = as.numeric(res$mem_alloc))
}

# Per-call cost against the floors and the pure-R versions.
per_call <- rbind(
  cbind(routine = "floor", measure(
    "floor: .Call with RNG scope" = floor_call(),
    "floor + as.character(Sys.time())" = floor_time_call())),
  cbind(routine = "build_folvex", measure(
    "build_folvex" = build_folvex("a", "a.rds", "M1", "mouse",
                                  lineage = c("raw", "qc")),
    "pure R" = build_folvex_r("a", "a.rds", "M1", "mouse",
                              lineage = c("raw", "qc")))),
  cbind(routine = "validate_folvex", measure(
    "validate_folvex" = validate_folvex(record),
    "pure R" = validate_folvex_r(record))),
  cbind(routine = "build_log_entry", measure(
    "build_log_entry" = build_log_entry("normalize", 500L, 1500L, params),
    "pure R" = build_log_entry_r("normalize", 500L, 1500L, params))),
  cbind(routine = "append_log_entry", measure(
    "append_log_entry (10 entries)" = append_log_entry(rep(list(entry), 10), entry),
    "pure R" = append_log_entry_r(rep(list(entry), 10), entry)))
)
floor_ns <- per_call$median_ns[1]
floor_time_ns <- per_call$median_ns[2]
per_call$vs_floor <- ifelse(
  per_call$routine %in% c("build_folvex", "build_log_entry"),
  per_call$median_ns / floor_time_ns, per_call$median_ns / floor_ns)

# Scaling.
keys_for <- function(n) paste0("key", seq_len(n))
scaling <- list()
for (n in c(0, 10, 100, 1000)) {
  keys <- keys_for(n)
  values <- paste0("v", seq_len(n))
  m <- measure(package = build_folvex("a", extra_keys = keys, extra_values = values),
               "pure R" = build_folvex_r("a", extra_keys = keys, extra_values = values))
  scaling[[length(scaling) + 1]] <- cbind(case = "build_folvex extra keys", n = n, m)
}
for (n in c(10, 1000, 100000)) {
  log <- rep(list(entry), n)
  m <- measure(package = append_log_entry(log, entry),
               "c(log, list(entry))" = c(log, list(entry)))
  scaling[[length(scaling) + 1]] <- cbind(case = "append_log_entry log length", n = n, m)
}
for (n in c(18, 100, 1000, 10000)) {
  big <- c(record, setNames(as.list(seq_len(n - 18)), sprintf("x%d", seq_len(n - 18))))
  big <- big[c(seq(19, length.out = n - 18), 1:18)]  # required names last
  m <- measure(package = validate_folvex(big), "pure R" = validate_folvex_r(big))
  scaling[[length(scaling) + 1]] <- cbind(case = "validate_folvex list length", n = n, m)
}
scaling <- do.call(rbind, scaling)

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
  routine = per_call$routine, expression = per_call$expression,
  median = fmt_ns(per_call$median_ns),
  vs_floor = sprintf("%.3f", per_call$vs_floor),
  mem = per_call$mem_bytes
)
per_call_out$vs_floor[per_call$routine == "floor"] <- "1"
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
  "Medians of bench::mark; `vs floor` is the median over the floor's",
  "(the two builders against the floor with as.character(Sys.time())),",
  "`ratio` the package's median over the plain-R version's; memory is bytes",
  "allocated per call, as bench reports it.", "",
  "## Per call", "",
  table_md(per_call_out, names(per_call_out),
           c("routine", "expression", "median", "vs floor", "bytes")),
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
  plot(range(d$n), range(d$median_ns / 1e3), log = "xy", type = "n",
       xlab = sub("^[a-z_]+ ", "", case), ylab = "median (µs)",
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
