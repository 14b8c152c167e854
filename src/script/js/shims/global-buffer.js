// The buffer bundle runs before this one and leaves the buffer module object
// in the global `Buffer`; sharing it makes results real instances of the
// class that scripts see as `Buffer`.
module.exports = globalThis.Buffer;
