// Filled in with the front end.
