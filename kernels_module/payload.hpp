// The payload keys of the signal ops, and reading and writing a payload by key.
//
//   const PayloadKeys &keys = payload_keys();
//   if (const pybind11::object mean = find_item(payload, keys.mean)) { ... }  // present
//   set_item(payload, keys.status, status);
//
// Every key is read one way, by the dict's own lookup: a payload of a dict subclass with an
// item access of its own is read by its contents.
#pragma once

#include <pybind11/pybind11.h>

namespace tarnwell::kernels_module {

// The payload keys that the signal ops read and write, as interned str objects. They are made
// on first use (which throws pybind11::error_already_set if that fails) and never released, so
// no reference outlives the interpreter into a destructor.
struct PayloadKeys {
    pybind11::handle window, values, data, sample_chunk, window_size, window_size_alt, fifo_id,
        average_method, mode, stats, mean, se, standard_error, handle_uri, handle, csv_path,
        status;
};
const PayloadKeys &payload_keys();

// The value under `key` in `payload`, or a null object when the key is absent (a present key
// always gives its value, None included). A lookup that raises throws
// pybind11::error_already_set.
pybind11::object find_item(const pybind11::dict &payload, pybind11::handle key);

// Sets `target[key] = value`; a failure throws pybind11::error_already_set.
void set_item(pybind11::handle target, pybind11::handle key, pybind11::handle value);

}  // namespace tarnwell::kernels_module
