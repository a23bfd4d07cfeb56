// The unit that makes the precompiled headers of its target.
