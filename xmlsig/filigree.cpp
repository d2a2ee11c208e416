// filigree: exported functions are added here as the library grows.
