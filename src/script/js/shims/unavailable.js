// Stand-in for Node core modules (stream, crypto) that the interpreter lacks.
// The libraries guard these requires with try/catch and fall back, so
// failing here keeps them off the file system at every runtime start.
throw new Error('module not available in the script runtime');
