// goals.js: its feature arrives in a later step; until then its view shows its empty state.
'use strict';
