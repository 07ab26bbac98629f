#include "kernels_module/payload.hpp"

namespace py = pybind11;

namespace tarnwell::kernels_module {
namespace {

py::handle intern(const char *text) {
    PyObject *key = PyUnicode_InternFromString(text);
    if (key == nullptr) {
        throw py::error_already_set();
    }
    return key;  // owned, never released
}

PayloadKeys make_payload_keys() {
    return {intern("window"),        intern("values"),        intern("data"),
            intern("sampleChunk"),   intern("windowSize"),    intern("window_size"),
            intern("fifoId"),        intern("averageMethod"), intern("mode"),
            intern("stats"),         intern("mean"),          intern("se"),
            intern("standardError"), intern("handleUri"),     intern("handle"),
            intern("csvPath"),       intern("status")};
}

}  // namespace

const PayloadKeys &payload_keys() {
    // Made under the interpreter lock, which nothing here gives up, so no other thread can
    // wait on this initialisation while holding that lock.
    static const PayloadKeys keys = make_payload_keys();
    return keys;
}

py::object find_item(const py::dict &payload, py::handle key) {
    PyObject *value = PyDict_GetItemWithError(payload.ptr(), key.ptr());
    if (value == nullptr && PyErr_Occurred()) {
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(value);
}

void set_item(py::handle target, py::handle key, py::handle value) {
    if (PyObject_SetItem(target.ptr(), key.ptr(), value.ptr()) != 0) {
        throw py::error_already_set();
    }
}

}  // namespace tarnwell::kernels_module
