// Front-end shared pieces.
