# Benchmarks of logged(): what it costs beyond the call it runs, against
# log_step() of the same result, and what it allocates, on a
# SingleCellExperiment and on a Seurat object of 1,600 and of 160,000 cells
# (pbmc_small's cells repeated); and the bytes that the random-number state
# adds to a step's JSON.
#
#   Rscript bench/logged.R            (from the repository root)
#
# Writes bench/results/logged.md.
#
# The calls are cheap on purpose, so that what is measured is the
# bookkeeping. Each is f(x, scale = scale, method = "vst", where =
# nCount_RNA > min_count): `scale` and `min_count` are variables (read for
# params and for the values behind the expression), `where` is read
# unevaluated, and f has a default left (`n = 10L`), so every part of the
# record is made. f is, in turn:
# - `package_step()`, a plain function whose environment is a package's
#   namespace, as any package's function is: logged() remembers its formals
#   and defaults;
# - `plain_step()`, the same function defined in the session, which is
#   looked at each time;
# - `generic_step()`, an S4 generic with a method for SingleCellExperiment,
#   and `s3_step()`, an S3 generic with a method for Seurat, both of the
#   session.
suppressPackageStartupMessages({
  library(Tolvane)
  library(bench)
  library(methods)
  library(S4Vectors)
  library(SingleCellExperiment)
  library(SeuratObject)
})

args <- commandArgs(TRUE)
out_dir <- if (length(args)) args[[1]] else file.path("bench", "results")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)

source(file.path("bench", "log-containers.R"))

plain_step <- function(x, scale = 1, method = "log", where, n = 10L) x
package_step <- plain_step
environment(package_step) <- asNamespace("Tolvane")
setGeneric("generic_step", function(x, ...) standardGeneric("generic_step"))
setMethod("generic_step", "SingleCellExperiment",
          function(x, scale = 1, method = "log", where, n = 10L, ...) x)
s3_step <- function(object, ...) UseMethod("s3_step")
s3_step.Seurat <- function(object, scale = 1, method = "log", where, n = 10L,
                           ...) object
scale <- 1e4
min_count <- 100

rounds <- function(exprs, env, n = 5) {
  per_round <- lapply(seq_len(n), function(i) {
    res <- do.call(bench::mark, c(lapply(exprs, function(e) call("eval", e, env)),
                                  list(check = FALSE, min_iterations = 50,
                                       min_time = 0.3, filter_gc = TRUE)))
    data.frame(median = as.numeric(res$median) * 1e6,
               mem = as.numeric(res$mem_alloc))
  })
  list(median_us = apply(sapply(per_round, `[[`, "median"), 1, median),
       mem = per_round[[1]]$mem)
}

fmt_us <- function(us) ifelse(us >= 1000, sprintf("%.2f ms", us / 1000),
                              sprintf("%.1f µs", us))
fmt_bytes <- function(b) ifelse(b >= 1024^2, sprintf("%.1f MB", b / 1024^2),
                                sprintf("%.2f KB", b / 1024))

rows <- list()
for (n in names(containers)) {
  for (kind in c("sce", "so")) {
    x <- containers[[n]][[kind]]
    generic <- if (kind == "sce") quote(generic_step) else quote(s3_step)
    for (f in list(quote(package_step), quote(plain_step), generic)) {
      call <- bquote(.(f)(x, scale = scale, method = "vst",
                          where = nCount_RNA > min_count))
      env <- environment()
      fname <- as.character(f)
      # the same result, logged by hand with what is typed
      by_hand <- bquote(log_step(.(call), .(fname),
                                 list(scale = scale, method = "vst",
                                      where = "nCount_RNA > min_count")))
      wrapped <- bquote(logged(.(call)))
      entry <- processing_log(eval(wrapped))[[4]]
      stopifnot(identical(entry$params$.tolvane$values,
                          list(scale = 1e4, min_count = 100)),
                identical(entry$params$.tolvane$defaults, list(n = 10L)))
      r <- rounds(list(call, wrapped, by_hand), env)
      beyond <- r$median_us[[2]] - r$median_us[[1]]
      by_hand_beyond <- r$median_us[[3]] - r$median_us[[1]]
      rows[[length(rows) + 1]] <- data.frame(
        container = if (kind == "sce") "SingleCellExperiment" else "Seurat",
        cells = as.integer(n), step = fname,
        call = r$median_us[[1]], logged = r$median_us[[2]],
        log_step = r$median_us[[3]], ratio = beyond / by_hand_beyond,
        mem_logged = r$mem[[2]], mem_log_step = r$mem[[3]])
    }
  }
}
tab <- do.call(rbind, rows)
print(tab)

# The bytes the random-number state adds to a step's entry in the JSON
# document: a subset by sample() right after set.seed() (recorded as
# lcg_seed), and one after other draws (the whole .Random.seed).
x <- containers[["1600"]][["sce"]]
rng_bytes <- function(before) {
  before()
  res <- logged(x[, sample(ncol(x), 50)])
  log <- processing_log(res)
  with_rng <- provenance_to_json(folvex(res), log)
  log[[length(log)]]$params$.tolvane$rng <- NULL
  without <- provenance_to_json(folvex(res), log)
  nchar(with_rng, "bytes") - nchar(without, "bytes")
}
rng <- c(lcg_seed = rng_bytes(function() set.seed(1)),
         seed = rng_bytes(function() {
           set.seed(1)
           runif(1)
         }))
print(rng)

lines <- c(
  "# logged()",
  "",
  sprintf("Run on %s, R %s, with `Rscript bench/logged.R`.", Sys.Date(),
          getRversion()),
  "",
  paste0("Each call returns its input, so that the figures are the ",
         "bookkeeping. Each is `f(x, scale = scale, method = \"vst\", ",
         "where = nCount_RNA > min_count)`, with `scale` and `min_count` ",
         "variables and one default left (`n = 10L`), so that the entry ",
         "records the params, the value behind the expression ",
         "(`values$min_count`) and the default, as well as the package, ",
         "the input and the call. `package_step()` is a plain function in ",
         "a package's namespace (logged() remembers its formals and ",
         "defaults); `plain_step()` the same defined in the session (looked ",
         "at each time); `generic_step()` an S4 generic with a method for ",
         "SingleCellExperiment and `s3_step()` an S3 generic with a method ",
         "for Seurat, both of the session. `logged(f(x, ...))` is compared ",
         "with `log_step(f(x, ...), \"f\", list(scale = scale, method = ",
         "\"vst\", where = \"nCount_RNA > min_count\"))`, the same result ",
         "logged by hand with what is typed. Each object holds a record and ",
         "a log of three entries. Times are medians of five rounds of ",
         "bench::mark; \"beyond the call\" is the time less that of the ",
         "call alone; memory is what one call allocates (bench's mem_alloc)."),
  "",
  paste0("| container | cells | step | call | logged() | log_step() | ",
         "ratio beyond the call | target | logged() memory | log_step() memory |"),
  "|---|---:|---|---:|---:|---:|---:|---:|---:|---:|",
  sprintf("| %s | %s | `%s()` | %s | %s | %s | %.2f | ≤ 1.5 | %s | %s |",
          tab$container, formatC(tab$cells, format = "d", big.mark = ","),
          tab$step, fmt_us(tab$call), fmt_us(tab$logged), fmt_us(tab$log_step),
          tab$ratio, fmt_bytes(tab$mem_logged), fmt_bytes(tab$mem_log_step)),
  "",
  paste0("The memory is the same for 1,600 and 160,000 cells: no assay data ",
         "is copied. Beyond what log_step() does, logged() reads each ",
         "variable argument and the input's record before the call, finds ",
         "the method that runs and matches the arguments to its formals, ",
         "records each argument, the variables behind the expressions and ",
         "the defaults left, deparses the call, and reads the result's ",
         "record and log again after it."),
  "",
  "## The random-number state",
  "",
  paste0("Bytes that `rng` adds to the entry of `logged(x[, sample(ncol(x), ",
         "50)])` in the JSON document (provenance_to_json()):"),
  "",
  "| state before the step | recorded as | bytes |",
  "|---|---|---:|",
  sprintf("| right after `set.seed(1)` | `lcg_seed` | %d |", rng[["lcg_seed"]]),
  sprintf("| after other draws | `seed` (626 integers) | %d |", rng[["seed"]]),
  ""
)
writeLines(lines, file.path(out_dir, "logged.md"))
