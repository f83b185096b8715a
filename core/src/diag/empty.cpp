// Placeholder translation unit for a library whose room is still empty.
