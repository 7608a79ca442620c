window.fixture = 1;
