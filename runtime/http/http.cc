// Implemented by the client side of the package.
