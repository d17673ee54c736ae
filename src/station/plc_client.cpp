// Filled in by the station that uses it.
