# The save generation: a stale object never undoes a change on disk.
#
# Every write of a sidecar (a save, an update, a registration, a repair)
# records the sidecar's generation, one more than the one it replaces (see
# sidecar.R). An object read from or saved to a dataset carries what it
# was read or saved as: the dataset's id, the generation, and the record
# and log of that sidecar. A save compares them with the sidecar it
# replaces, under the dataset's lock. When the sidecar is of a later
# generation and a field of its record, or its log, differs from what the
# object was read as, someone changed the dataset on disk since: the save
# is refused, naming those fields, unless `overwrite = TRUE`. Children
# registered on disk meanwhile, and a parent's location filled on disk
# (see repair.R), are no reason to refuse, as the save keeps them.
#
# Where the object carries it: as the attribute `tolvane_saved` of the
# container's own list that holds the record and log (metadata() of a
# SummarizedExperiment, the misc slot of a Seurat object), so that the
# record keeps the layout the native library builds, and the attribute
# follows the record through subsets and the steps of logged() (which
# change the record and log through that list). A record of another id
# (a derived or merged one) or a container that has lost the attribute
# carries no generation: its save replaces the dataset as a save of a
# new record does. The record and log carried are the object's own values
# until it changes them, so carrying them costs no copy.

generation_attribute <- "tolvane_saved"

# The container's list that holds its provenance, or NULL for a container
# class whose storage this package does not know (see container_kind()).
provenance_store <- function(x) {
  kind <- container_kind(x)
  if (kind == "metadata" || kind == "misc") attr(x, kind, exact = TRUE)
}

set_provenance_store <- function(x, store) {
  kind <- container_kind(x)
  if (kind == "metadata" || kind == "misc") methods::slot(x, kind, check = FALSE) <- store
  x
}

# What x was read or saved as: a list of object_id, generation, record and
# log, or NULL.
carried_generation <- function(x) {
  carried <- attr(provenance_store(x), generation_attribute, exact = TRUE)
  sound <- is.list(carried) && is_one_string(carried$object_id) &&
    is.numeric(carried$generation) && length(carried$generation) == 1L &&
    !is.na(carried$generation)
  if (sound) carried else NULL
}

# x carrying the sidecar content it was read from or saved to (none for
# content NULL).
carry_generation <- function(x, content) {
  store <- provenance_store(x)
  if (is.null(store)) return(x)
  value <- if (!is.null(content)) {
    list(object_id = content$record$object_id,
         generation = with_generation(content)$generation,
         record = content$record, log = content$log)
  }
  if (is.null(value) && is.null(attr(store, generation_attribute, exact = TRUE))) {
    return(x)
  }
  attr(store, generation_attribute) <- value
  set_provenance_store(x, store)
}

# Refuses the save of x over the sidecar content `saved` (NULL when there is
# none) when it would undo a change made on disk since x was read or saved.
# Returns the generation the save writes.
check_not_stale <- function(x, record, saved, sidecar, overwrite) {
  if (is.null(saved)) return(1L)
  on_disk <- with_generation(saved)$generation
  carried <- carried_generation(x)
  if (overwrite || is.null(carried) ||
      !identical(carried$object_id, record$object_id) ||
      !identical(saved$record$object_id, record$object_id) ||
      carried$generation >= on_disk) {
    return(next_generation(saved))
  }
  changed <- changed_on_disk(carried, saved)
  if (!length(changed)) return(next_generation(saved))
  abort("record", sprintf(paste0(
    "the object is stale: %s was changed on disk since the object was read ",
    "or saved (it is at generation %d, the object at %d), and saving would ",
    "undo the change of %s. Read the record again (read_folvex() or ",
    "read_dataset()) and apply your changes to it, or save with ",
    "`overwrite = TRUE` to replace the dataset knowingly"),
    shown_path(sidecar), as.integer(on_disk), as.integer(carried$generation),
    paste0("`", changed, "`", collapse = ", ")),
    data = list(path = sidecar, fields = changed), class = "tolvane_stale")
}

# The record fields (and "processing log") that differ between what an
# object was read as and the sidecar on disk, leaving out what a save keeps
# (the children, and a parent's location filled on disk where the object
# has none) and rds_self (which a save sets).
changed_on_disk <- function(carried, saved) {
  new <- saved$record
  old <- keep_filled_parents(carried$record, new)
  keys <- setdiff(union(names(new), names(old)),
                  c("rds_self", "children", "rds_children"))
  differs <- vapply(keys, function(k) !identical(old[[k]], new[[k]]), NA)
  c(keys[differs], if (!identical(carried$log, saved$log)) "processing log")
}
