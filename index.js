'use strict';
// Loads the built addon; SHUTTLE_ADDON may name another build of it.
const path = require('path');
module.exports = require(process.env.SHUTTLE_ADDON || path.join(__dirname, 'build', 'shuttle_addon.node'));
