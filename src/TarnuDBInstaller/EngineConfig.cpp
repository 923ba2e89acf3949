// Build-time values of the engine.
